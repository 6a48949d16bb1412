#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "updater/release_document.h"
#include "updater/update_endpoint.h"
#include "updater/update_installer.h"
#include "util/result.h"

namespace tolkaris::shell {

struct UpdaterConfig {
  // Full release address with the {{target}}, {{arch}} and {{current_version}} placeholders.
  std::string endpoint;
  // Base64 text of the minisign public-key file whose key signs the packages.
  std::string public_key;
  UpdateTarget target;
  std::string ca_bundle;  // trusted authorities for the release check and download; empty: system store
  std::size_t max_package_bytes = std::size_t{512} << 20;
};

// What a successful check hands to the page.
struct UpdateRecord {
  int rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::ordered_json raw_json;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The application's updater: asks the release endpoint, downloads the package of the newest
// offered release, checks its minisign signature and hands it to the platform installer. A release
// is offered only when its version is newer than the running one. Packages are fetched over HTTPS
// only, and a package that does not verify is never handed to the installer.
// Thread safety: every member may be called from any thread; calls run one at a time. The calls
// block on the network: run them off the UI thread. cancel() is for exit: it is idempotent, ends
// a transfer in progress at once, and every later call fails.
class Updater {
 public:
  // The installer is created for the first install; a failure to create it (a copy of the
  // program that is not installed) is that install's error.
  using InstallerFactory = std::function<Result<std::unique_ptr<UpdateInstaller>>()>;

  Updater(UpdaterConfig config, InstallerFactory installer, std::function<void()> stop_backend);

  // The newer release on offer, or nullopt when there is none.
  Result<std::optional<UpdateRecord>> check();
  // Downloads and verifies the package of the checked release (`rid`, or the latest check).
  Status download(std::optional<int> rid = std::nullopt);
  // Installs the downloaded package; the application should then restart.
  Status install(std::optional<int> rid = std::nullopt);
  Status download_and_install(std::optional<int> rid = std::nullopt);
  void cancel();

 private:
  struct Pending {
    UpdateRecord record;
    ReleaseDocument release;
    std::optional<std::string> package;  // verified bytes, once downloaded
  };
  Result<Pending*> pending_for(std::optional<int> rid);

  UpdaterConfig config_;
  InstallerFactory installer_factory_;
  std::function<void()> stop_backend_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // serialises the operations and guards pending_
  std::optional<Pending> pending_;
  int next_rid_ = 1;
};

}  // namespace tolkaris::shell
