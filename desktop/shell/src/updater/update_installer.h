#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "util/result.h"

namespace tolkaris::shell {

// Replaces the installed application with a verified update package. The platform seam of the
// updater: public methods forward to the *_impl hooks, one implementation file per platform.
// Thread safety: one install at a time (the updater serialises them).
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;

  // `stop_backend` is called once the new tree is ready, before anything of the installed
  // application is touched. On success the running program should be restarted.
  Status install(std::string_view package, const std::function<void()>& stop_backend) {
    return install_impl(package, stop_backend);
  }

 private:
  virtual Status install_impl(std::string_view package, const std::function<void()>& stop_backend) = 0;
};

// Linux: the package is a .tar.gz of the installed tree (bin/, resources/, share/). It is unpacked
// into a folder beside `install_root`, then swapped in by rename; the previous tree stays as
// "<install_root>.previous" for one rollback.
std::unique_ptr<UpdateInstaller> create_tree_swap_installer(std::filesystem::path install_root);

}  // namespace tolkaris::shell
