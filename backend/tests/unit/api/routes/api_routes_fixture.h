#pragma once

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"
#include "api/routes/account_routes.h"
#include "api/routes/external_auth_routes.h"
#include "api/routes/settings_routes.h"
#include "api/state/account_status.h"
#include "api/state/app_state.h"
#include "api/state/audio_devices.h"
#include "api/state/external_auth_slot.h"
#include "api/state/settings_state.h"
#include "hosted/account_routes.h"
#include "support/local_cloud_fixture.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::api::test {

// The machine of the usual user: a USB microphone (default input), speakers (default output),
// headphones and the virtual cable's two sides.
inline std::vector<testing::ScriptedDevice> usual_machine() {
  return {
      {"USB Microphone", 1, 0},
      {"Speakers", 0, 2},
      {"Headphones", 0, 2},
      {"CABLE Input (VB-Audio Virtual Cable)", 0, 2},
      {"CABLE Output (VB-Audio Virtual Cable)", 2, 0},
  };
}

// Whether an object still holds one of the personal voice's provider ids at its top level.
inline bool has_private_key(const Json& object) {
  if (!object.is_object()) return false;
  for (const char* key : PRIVATE_VOICE_KEYS) {
    if (object.contains(key)) return true;
  }
  return false;
}

// The local API's settings, account and hand-off routes served in-process on a loopback port,
// with the hosted stand-in behind them (its base URL given with a trailing "/") and a scripted
// audio layer.
class ApiRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = std::make_unique<testing::LocalCloudInstance>();
    audio_ = std::make_unique<testing::ScriptedAudioLayer>(usual_machine(), 0, 1);
    ctx_ = std::make_unique<AppContext>();
    ctx_->config.hosted_api_url = local_->url() + "/";
    ctx_->config.app_version = "0.3.1";
    ctx_->hosted_session = std::make_shared<net::HttpClient>();
    ctx_->settings = std::make_shared<SettingsState>();
    ctx_->external_auth = std::make_shared<ExternalAuthSlot>();
    ctx_->audio = audio_.get();

    FrameOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.allowed_origins = frontend_origins();
    options.fallback_origin = fallback_origin();
    server_ = std::make_unique<ApiServer>(options);
    register_settings_routes(*server_, *ctx_);
    register_account_routes(*server_, *ctx_);
    register_external_auth_routes(*server_, *ctx_);
    register_extra_routes(*server_, *ctx_);
    ASSERT_TRUE(server_->bind());
    thread_ = std::thread([this] { server_->listen(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(30, 0);
    // Wait until the listener accepts.
    for (int i = 0; i < 200 && !client_->Get("/api/settings/options"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void TearDown() override {
    client_.reset();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    // The pooled connections go before the stand-in, so its workers are not held by keep-alive.
    ctx_.reset();
    local_.reset();
  }

  virtual void register_extra_routes(ApiServer&, AppContext&) {}

  httplib::Headers auth() { return {{"Authorization", "Bearer " + local_->access_token()}}; }

  static Json body_of(const httplib::Result& r) {
    EXPECT_TRUE(r) << "no answer";
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }

  std::vector<nlohmann::json> hosted_requests() { return localcloud::account_requests(local_->state()); }

  // Sets account knobs of the demo user.
  void set_demo_user(const std::function<void(localcloud::CloudUser&)>& change) {
    local_->state().update_user(local_->state().demo_user_id(), change);
  }

  std::unique_ptr<testing::LocalCloudInstance> local_;
  std::unique_ptr<testing::ScriptedAudioLayer> audio_;
  std::unique_ptr<AppContext> ctx_;
  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace tolkaris::api::test
