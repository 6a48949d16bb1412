#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tolkaris::shell {

// The backend program's file name inside the application's resources.
#ifdef _WIN32
inline constexpr const char* kBackendProgramName = "tolkaris-api-brain.exe";
#else
inline constexpr const char* kBackendProgramName = "tolkaris-api-brain";
#endif

struct LaunchPlan {
  enum class Origin { Bundled, Development };
  std::filesystem::path program;
  std::filesystem::path working_directory;
  std::vector<std::string> args;
  Origin origin = Origin::Bundled;
};

// Finds the backend program: the packaged one among the application's resource files
// ("bin/<program>", then "resources/bin/<program>"), else the development backend of the build
// tree (a path fixed when the shell is built).
class BackendLocator {
 public:
  using ResourceDirFn = std::function<Result<std::filesystem::path>()>;

  BackendLocator(ResourceDirFn resource_dir, std::filesystem::path development_backend);

  [[nodiscard]] Result<LaunchPlan> locate() const;

 private:
  ResourceDirFn resource_dir_;
  std::filesystem::path development_backend_;
};

}  // namespace tolkaris::shell
