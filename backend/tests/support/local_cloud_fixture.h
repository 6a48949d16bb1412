#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"
#include "common/faults.h"
#include "engine/support/runtime_settings.h"
#include "hosted/brain_routes.h"
#include "local_cloud.h"
#include "support/child_process.h"

namespace tolkaris::testing {

// One in-process localcloud on an ephemeral loopback port, with its test CA in a temporary folder,
// trusted by the engine (set_trust_bundle) for as long as the object lives; the previous trust
// bundle comes back when it goes. Not thread-safe itself; the cloud it runs is.
class LocalCloudInstance {
 public:
  explicit LocalCloudInstance(localcloud::CloudConfig config = {});
  ~LocalCloudInstance();
  LocalCloudInstance(const LocalCloudInstance&) = delete;
  LocalCloudInstance& operator=(const LocalCloudInstance&) = delete;

  localcloud::LocalCloud& cloud() { return *cloud_; }
  localcloud::CloudState& state() { return cloud_->state(); }
  [[nodiscard]] std::string url() const { return cloud_->https_url(); }
  [[nodiscard]] std::string ca_cert() const { return cloud_->pki().ca_cert.string(); }
  // The environment that points a backend at these stand-ins and trusts their CA.
  [[nodiscard]] std::map<std::string, std::string> backend_environment() const {
    return {
        {"HOSTED_API_URL", url()}, {"SSL_CERT_FILE", ca_cert()}, {"TOLKARIS_DEEPGRAM_URL", cloud_->recognition_url()}};
  }

  // A fresh access token of the demo user.
  std::string access_token();

  // Listen-session settings of the demo user against these stand-ins (en -> `target_language`,
  // "faster"), with `recognition_token` registered at the recognition stand-in.
  engine::BrainRuntimeSettings session_settings(const std::string& target_language = "de",
                                                const std::string& recognition_token = "rt-test");

  void set_fault(const std::string& endpoint, localcloud::Fault fault);
  void clear_faults();
  void set_brain_options(const localcloud::BrainStandInOptions& options);
  std::vector<nlohmann::json> brain_requests(const std::string& endpoint = "");

 private:
  TempDir dir_;
  std::string previous_bundle_;
  std::unique_ptr<localcloud::LocalCloud> cloud_;
};

// GoogleTest fixture: a LocalCloudInstance per test, started in SetUp and stopped in TearDown.
class LocalCloudTest : public ::testing::Test {
 protected:
  void SetUp() override { local_ = std::make_unique<LocalCloudInstance>(); }
  void TearDown() override { local_.reset(); }

  LocalCloudInstance& local() { return *local_; }

 private:
  std::unique_ptr<LocalCloudInstance> local_;
};

}  // namespace tolkaris::testing
