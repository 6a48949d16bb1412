// Linux installer of update packages: unpack beside the installed tree, then swap by rename.
#include <cstdio>
#include <random>
#include <system_error>

#include "supervisor/backend_locator.h"
#include "support/app_identity.h"
#include "updater/package_archive.h"
#include "updater/update_installer.h"

namespace tolkaris::shell {
namespace fs = std::filesystem;
namespace {

// Six random bytes become twelve hex digits, so a folder left over from an interrupted install is
// unlikely to clash with a new one.
std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    const unsigned b = byte(device);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Installs by swapping whole folders. Unpacking and checking come first, while the installed tree
// is untouched and a failure only costs the staging folder; the backend is stopped just before the
// renames.
class TreeSwapInstaller final : public UpdateInstaller {
 public:
  explicit TreeSwapInstaller(fs::path root) : root_(std::move(root)) {}

 private:
  Status install_impl(std::string_view package, const std::function<void()>& stop_backend) override {
    const fs::path parent = root_.parent_path();
    const std::string name = root_.filename().string();
    // Beside the installed tree, so the swap is a rename within one file system.
    const fs::path staging = parent / ("." + name + ".update-" + random_suffix());
    const fs::path previous = parent / (name + ".previous");
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so none is reused:
    // unpack_tar_gz needs an empty destination.
    if (!fs::create_directory(staging, ec) || ec) {
      return Failure{"Cannot prepare the update beside " + root_.string() + ": " + ec.message()};
    }
    // Uses its own error code, so cleaning up does not overwrite the `ec` that the failure texts
    // below still read.
    auto discard_staging = [&staging] {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
    };

    if (Status unpacked = unpack_tar_gz(package, staging); !unpacked) {
      discard_staging();
      return unpacked;
    }
    // Checked before stop_backend, so a package with the wrong content leaves the running
    // application alone.
    for (const char* required : {identity::kExecutableName, kBackendProgramName}) {
      if (!fs::is_regular_file(staging / "bin" / required, ec)) {
        discard_staging();
        return Failure{std::string("The update package does not hold a Tolkaris installation (bin/") + required +
                       " is missing)"};
      }
    }

    // The running backend belongs to the tree that is about to move away.
    stop_backend();

    // A folder cannot be renamed onto one that is not empty, so the older kept tree has to go
    // first. A missing one is no error. From here on the earlier rollback copy is gone.
    fs::remove_all(previous, ec);
    if (ec) {
      discard_staging();
      return Failure{"Cannot remove the earlier kept installation " + previous.string() + ": " + ec.message()};
    }
    // Between this rename and the next, nothing exists at root_.
    fs::rename(root_, previous, ec);
    if (ec) {
      discard_staging();
      return Failure{"Cannot move the installed application aside: " + ec.message()};
    }
    fs::rename(staging, root_, ec);
    if (ec) {
      const std::string reason = ec.message();
      std::error_code restore;
      // The new tree did not get into place, so the old one is moved back to its name.
      fs::rename(previous, root_, restore);
      discard_staging();
      return Failure{"Cannot put the new version in place: " + reason};
    }
    // The staging folder has become root_ and needs no cleanup; the replaced tree stays until the
    // next install removes it.
    return done();
  }

  // Must not end in a slash: filename() would be empty and the staging and kept folders would land
  // inside the tree itself.
  fs::path root_;
};

}  // namespace

std::unique_ptr<UpdateInstaller> create_tree_swap_installer(fs::path install_root) {
  return std::make_unique<TreeSwapInstaller>(std::move(install_root));
}

}  // namespace tolkaris::shell
