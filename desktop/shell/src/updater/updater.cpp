/*
 * Runs an update in stages: check() asks the endpoint and parks a newer release in pending_,
 * download() adds the verified package to it, and install() hands that package to the platform
 * installer. The stages share pending_ under mutex_, so they run one at a time and in that order;
 * a stage whose predecessor has not succeeded returns a Failure. Only the cancelled_ flag is
 * touched outside the lock, which lets an exit reach a transfer that is still running.
 */
#include "updater/updater.h"

#include "updater/https_fetch.h"
#include "updater/minisign_verifier.h"

namespace tolkaris::shell {
namespace {

// Absent text becomes JSON null, so the page finds the key in the record either way.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json UpdateRecord::to_json() const {
  return nlohmann::ordered_json{{"rid", rid},
                                {"currentVersion", current_version},
                                {"version", version},
                                {"date", optional_json(date)},
                                {"body", optional_json(body)},
                                {"rawJson", raw_json}};
}

Updater::Updater(UpdaterConfig config, InstallerFactory installer, std::function<void()> stop_backend)
    : config_(std::move(config)), installer_factory_(std::move(installer)), stop_backend_(std::move(stop_backend)) {}

// Takes no lock: a running transfer holds mutex_, and waiting for it would defeat the cancel. The
// flag is not reset, so later checks and downloads are refused.
void Updater::cancel() { cancelled_.store(true); }

Result<std::optional<UpdateRecord>> Updater::check() {
  std::lock_guard lock(mutex_);
  if (cancelled_.load()) return Failure{"Tolkaris is closing"};
  auto running = SemanticVersion::parse(config_.target.current_version);
  if (!running) return Failure{"The running version is invalid: " + running.error()};
  const std::string url = fill_update_endpoint(config_.endpoint, config_.target);
  HttpsFetchOptions options;
  options.ca_bundle = config_.ca_bundle;
  options.total_timeout = std::chrono::seconds(30);
  options.cancelled = &cancelled_;
  auto answer = https_get(url, options);
  if (!answer) return Failure{"Could not fetch a valid release JSON from the remote: " + answer.error()};
  // No content: the endpoint has nothing to offer.
  if (answer.value().status == 204) return std::optional<UpdateRecord>();
  if (answer.value().status < 200 || answer.value().status > 299) {
    return Failure{"Could not fetch a valid release JSON from the remote (status " +
                   std::to_string(answer.value().status) + ")"};
  }
  // With exceptions turned off, malformed text yields a discarded value, which the next test turns
  // into a Failure.
  const auto document = nlohmann::ordered_json::parse(answer.value().body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return Failure{"Could not fetch a valid release JSON from the remote"};
  }
  auto release = ReleaseDocument::parse(document, config_.target);
  if (!release) return Failure{release.error()};
  // An equal version counts as nothing to offer: running 0.3.2 and offered 0.3.2 compare as 0,
  // which is a success with an empty optional, not an error.
  if (release.value().semantic_version.compare(running.value()) <= 0) return std::optional<UpdateRecord>();

  // Built before the release is moved into pending_, since it copies the version, date and notes
  // from it. Each offer takes a new rid, so one from an earlier check stops matching once pending_
  // is replaced.
  UpdateRecord record{next_rid_++,
                      config_.target.current_version,
                      release.value().version,
                      release.value().pub_date,
                      release.value().notes,
                      document};
  pending_ = Pending{record, std::move(release.value()), std::nullopt};
  return std::optional<UpdateRecord>(record);
}

// Call with mutex_ held and use the pointer only under that same lock, because a later check or
// install replaces or clears what it points to. Without a rid, whichever release is pending
// matches.
Result<Updater::Pending*> Updater::pending_for(std::optional<int> rid) {
  if (!pending_ || (rid && *rid != pending_->record.rid)) {
    return Failure{"No update has been found to install; check for updates first"};
  }
  return &*pending_;
}

Status Updater::download(std::optional<int> rid) {
  std::lock_guard lock(mutex_);
  if (cancelled_.load()) return Failure{"Tolkaris is closing"};
  auto found = pending_for(rid);
  if (!found) return Failure{found.error()};
  Pending& pending = *found.value();
  const ReleaseDocument& release = pending.release;
  if (!is_https_url(release.url)) {
    return Failure{"The update package address is not HTTPS; the download was refused"};
  }
  // The key and the signature are checked before any byte is fetched.
  if (config_.public_key.empty()) return Failure{"No update signing key is configured; updates cannot be verified"};
  auto key = MinisignPublicKey::from_base64_file(config_.public_key);
  if (!key) return Failure{key.error()};
  // The release carries the whole signature file as Base64, so it is decoded to text before the
  // minisign parser sees it.
  auto signature_text = decode_base64(release.signature);
  if (!signature_text) return Failure{"The update signature is not valid Base64"};
  auto signature = MinisignSignature::from_file_text(signature_text.value());
  if (!signature) return Failure{"The update signature is invalid: " + signature.error()};

  HttpsFetchOptions options;
  options.ca_bundle = config_.ca_bundle;
  // The limit covers the package alone; its default of 512 << 20 is 536,870,912 bytes.
  options.max_bytes = config_.max_package_bytes;
  options.cancelled = &cancelled_;
  auto answer = https_get(release.url, options);
  if (!answer) return Failure{"Failed to download the update: " + answer.error()};
  if (answer.value().status < 200 || answer.value().status > 299) {
    return Failure{"Failed to download the update (status " + std::to_string(answer.value().status) + ")"};
  }
  if (Status verified = minisign_verify(key.value(), signature.value(), answer.value().body); !verified) {
    return Failure{"The update package failed its signature check: " + verified.error()};
  }
  // Stored only after verification, so a present package is a verified one, which install() relies
  // on. A failed repeat download leaves an earlier verified package in place.
  pending.package = std::move(answer.value().body);
  return done();
}

Status Updater::install(std::optional<int> rid) {
  std::lock_guard lock(mutex_);
  auto found = pending_for(rid);
  if (!found) return Failure{found.error()};
  Pending& pending = *found.value();
  if (!pending.package) return Failure{"The update has not been downloaded yet"};
  auto installer = installer_factory_();
  if (!installer) return Failure{installer.error()};
  // stop_backend_ is passed on rather than called here, so a failure to create the installer
  // leaves the backend running.
  Status installed = installer.value()->install(*pending.package, stop_backend_);
  // Installed once; after a failure (the old tree is restored) the same package may be tried again.
  if (installed) pending_.reset();
  return installed;
}

// Each step takes mutex_ itself, and since the mutex is not recursive it cannot be held across
// both. If another check replaces the release in between, install() refuses: the given rid no
// longer matches, or the new release has no package yet.
Status Updater::download_and_install(std::optional<int> rid) {
  if (Status downloaded = download(rid); !downloaded) return downloaded;
  return install(rid);
}

}  // namespace tolkaris::shell
