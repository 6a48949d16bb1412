#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/app_identity.h"
#include "util/result.h"

namespace tolkaris::shell {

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
