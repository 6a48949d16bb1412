/*
 * Turns the places where a backend program may sit into one launch plan, taking the first usable
 * file in a fixed order. The resource directory is asked for again on each locate() call and
 * nothing is cached, so a program that appears later is found by the next call.
 */
#include "supervisor/backend_locator.h"

#include <unistd.h>

namespace tolkaris::shell {
namespace fs = std::filesystem;

BackendLocator::BackendLocator(ResourceDirFn resource_dir, fs::path development_backend)
    : resource_dir_(std::move(resource_dir)), development_backend_(std::move(development_backend)) {}

Result<LaunchPlan> BackendLocator::locate() const {
  const std::string candidates[] = {std::string("bin/") + kBackendProgramName,
                                    std::string("resources/bin/") + kBackendProgramName};
  // A resource directory that cannot be resolved skips the packaged candidates.
  auto resource_dir = resource_dir_();
  if (resource_dir) {
    for (const auto& candidate : candidates) {
      const fs::path path = resource_dir.value() / candidate;
      std::error_code ec;
      // With an error_code, a missing or unreadable path yields false instead of an exception, and
      // the search moves on.
      if (!fs::is_regular_file(path, ec)) continue;
      if (!path.has_parent_path() || path.parent_path().empty()) {
        return Failure{"Bundled backend path has no parent directory"};
      }
      // The program runs from its own directory: a resource directory of /opt/app and the first
      // candidate give /opt/app/bin.
      return LaunchPlan{path, path.parent_path(), {}, LaunchPlan::Origin::Bundled};
    }
  }

  std::error_code ec;
  // An empty path means the build has no development backend. The file must also be executable by
  // this user.
  if (!development_backend_.empty() && fs::is_regular_file(development_backend_, ec) &&
      ::access(development_backend_.c_str(), X_OK) == 0) {
    return LaunchPlan{development_backend_, development_backend_.parent_path(), {}, LaunchPlan::Origin::Development};
  }

  const std::string where = resource_dir ? resource_dir.value().string() : "(" + resource_dir.error() + ")";
  return Failure{"Backend program not found: neither " + candidates[0] + " nor " + candidates[1] + " exists under " +
                 where + ", and the development backend is unavailable" +
                 (development_backend_.empty() ? std::string(" (this build has none)")
                                               : " (" + development_backend_.string() + " is missing)")};
}

}  // namespace tolkaris::shell
