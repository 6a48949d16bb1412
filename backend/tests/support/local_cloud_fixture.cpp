/*
 * Starts a cloud inside the test process and points the engine's trust bundle at its CA for the
 * object's lifetime. The remaining methods pass through to the cloud's state, to issue tokens,
 * plant faults or read back recorded requests.
 */
#include "support/local_cloud_fixture.h"

#include "engine/support/tls.h"
#include "recognition/recognition_tokens.h"

namespace tolkaris::testing {

LocalCloudInstance::LocalCloudInstance(localcloud::CloudConfig config) : previous_bundle_(engine::trust_bundle()) {
  localcloud::LocalCloudOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so instances do not collide; url() asks the running
  // cloud for the address.
  options.https_port = 0;
  options.pki_dir = dir_.path() / "pki";
  options.config = std::move(config);
  cloud_ = std::make_unique<localcloud::LocalCloud>(options);
  cloud_->start();
  // Switched last: if start() throws, the destructor does not run, and the old bundle is still in
  // place.
  engine::set_trust_bundle(cloud_->pki().ca_cert.string());
}

// Overlapping instances must go newest first; otherwise the newer one restores the bundle of a
// cloud that is already gone.
LocalCloudInstance::~LocalCloudInstance() {
  cloud_->stop();
  engine::set_trust_bundle(previous_bundle_);
}

std::string LocalCloudInstance::access_token() { return state().issue_tokens(state().demo_user_id()).access_token; }

void LocalCloudInstance::set_fault(const std::string& endpoint, localcloud::Fault fault) {
  state().faults().set(endpoint, std::move(fault));
}

void LocalCloudInstance::clear_faults() { state().faults().clear_all(); }

void LocalCloudInstance::set_brain_options(const localcloud::BrainStandInOptions& options) {
  localcloud::set_brain_options(state(), options);
}

std::vector<nlohmann::json> LocalCloudInstance::brain_requests(const std::string& endpoint) {
  return localcloud::brain_requests(state(), endpoint);
}

engine::BrainRuntimeSettings LocalCloudInstance::session_settings(const std::string& target_language,
                                                                  const std::string& recognition_token) {
  localcloud::register_recognition_token(state(), recognition_token);
  engine::BrainRuntimeSettings s;
  s.hosted_api_url = url();
  s.auth_token = access_token();
  s.mode = engine::SessionMode::listen;
  s.source_language = "en";
  s.target_language = target_language;
  s.quality_preference = "faster";
  s.app_version = "0.3.1";
  s.deepgram_access_token = recognition_token;
  s.deepgram_url = cloud().recognition_url();
  return s;
}

}  // namespace tolkaris::testing
