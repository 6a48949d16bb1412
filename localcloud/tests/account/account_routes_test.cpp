// The hosted account stand-in against a real TLS client on loopback.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "hosted/account_routes.h"
#include "local_cloud.h"
#include "recognition/recognition_tokens.h"

namespace {

using nlohmann::json;

// Drives the account, custom-voice, recognition-token and update-policy routes of a running
// LocalCloud over verified HTTPS. SetUp starts a new cloud for each test and issues a bearer token
// for the demo user, which auth() puts in the request headers. Tests change user knobs, faults and
// delays directly through cloud_->state(), in the same process, and then look at the effect
// through client_. Within a test the order of requests matters, because voices, passwords and the
// account itself change as it goes.
class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    localcloud::LocalCloudOptions options;
    // The name is fixed and TearDown leaves the directory in place, so a later test or run may
    // find files already in it.
    options.pki_dir = std::filesystem::temp_directory_path() / "tolkaris-account-test-pki";
    cloud_ = std::make_unique<localcloud::LocalCloud>(options);
    cloud_->start();
    // The client is built only after start(), from the port and CA file that the running cloud
    // reports.
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", cloud_->https_port());
    client_->set_ca_cert_path(cloud_->pki().ca_cert.string());
    // With verification on, a certificate that does not chain to the cloud's own CA fails the
    // handshake, and the request then yields an empty result instead of a status.
    client_->enable_server_certificate_verification(true);
    auto& state = cloud_->state();
    token_ = state.issue_tokens(state.demo_user_id()).access_token;
  }

  void TearDown() override {
    client_.reset();
    // gtest calls TearDown even when SetUp failed, so cloud_ may still be null here.
    if (cloud_) cloud_->stop();
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // Parses the body whatever the HTTP status is. Without a response it returns a null json, on
  // which operator[] yields more nulls, so the callers' comparisons fail instead of crashing.
  json status() {
    auto r = client_->Get("/api/user/status", auth());
    EXPECT_TRUE(r);
    return r ? json::parse(r->body) : json();
  }

  std::unique_ptr<localcloud::LocalCloud> cloud_;
  std::unique_ptr<httplib::SSLClient> client_;
  std::string token_;
};

TEST_F(AccountRoutes, StatusFollowsTheUserKnobsAndCarriesProviderVoiceIds) {
  json s = status();
  EXPECT_EQ(s["email"], "demo@tolkaris.test");
  EXPECT_EQ(s["status_verified"], true);
  EXPECT_EQ(s["custom_voice"]["can_use"], true);
  // Presence needs contains(): operator[] on a non-const json inserts a missing key as null.
  EXPECT_TRUE(s.contains("voiceId"));
  EXPECT_TRUE(s["custom_voice"].contains("voice_id"));
  EXPECT_TRUE(s["raw"].contains("elevenlabs_voice_id"));

  auto& state = cloud_->state();
  // The change reaches the next request with the same token, so the route reads the user afresh
  // rather than from the token.
  state.update_user(state.demo_user_id(), [](localcloud::CloudUser& u) {
    u.status_verified = false;
    u.voice_enabled = false;
  });
  s = status();
  EXPECT_EQ(s["status_verified"], false);
  EXPECT_EQ(s["custom_voice"]["can_use"], false);
  EXPECT_EQ(s["custom_voice"]["block_reason"], "voice_disabled");

  state.update_user(state.demo_user_id(), [](localcloud::CloudUser& u) { u.status_error = true; });
  auto r = client_->Get("/api/user/status", auth());
  EXPECT_EQ(r->status, 503);
  // status_error is still set here, yet a request without a token gets 401 and not 503: the token
  // check comes first.
  EXPECT_EQ(client_->Get("/api/user/status")->status, 401);
}

TEST_F(AccountRoutes, RecognitionTokensAreAcceptedByTheRecognitionStandIn) {
  auto r = client_->Post("/api/ai/deepgram-token", auth(), R"({"ttl_seconds":900})", "application/json");
  ASSERT_EQ(r->status, 200);
  const json answer = json::parse(r->body);
  EXPECT_EQ(answer["expiresIn"], 900);
  // The token from the HTTP answer is checked against the same state that issued it, and an
  // invented one must fail.
  EXPECT_TRUE(localcloud::recognition_token_valid(cloud_->state(), answer["accessToken"]));
  EXPECT_FALSE(localcloud::recognition_token_valid(cloud_->state(), "rt_made_up"));

  cloud_->state().faults().set("deepgram.token",
                               localcloud::Fault{{}, 503, localcloud::FaultBody::json_error, "Try later", 1});
  r = client_->Post("/api/ai/deepgram-token", auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(json::parse(r->body)["error"], "Try later");
}

TEST_F(AccountRoutes, CreatedVoiceIsProcessingThenReady) {
  // Long enough that a busy machine still reads "processing" first; then ready within a bound.
  localcloud::set_voice_processing_delay(cloud_->state(), std::chrono::milliseconds(1500));
  // The size field is 0x24 = 36, which counts what follows the first 8 bytes: 4 for WAVE and 32
  // zeros, 44 bytes in all. The explicit length 4 is needed because the zero bytes would end a C
  // string. Cutting one byte below leaves 43, fewer than the header promises.
  const std::string wav = "RIFF" + std::string("\x24\x00\x00\x00", 4) + "WAVE" + std::string(32, '\0');
  auto r = client_->Post(
      "/api/custom-voice", auth(),
      httplib::MultipartFormDataItems{{"audio", wav, "s.wav", "audio/wav"}, {"language", "English", "", ""}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(status()["custom_voice"]["status"], "processing");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 100 ms for at most 20 s. If the voice never leaves "processing", the loop still
  // ends and the check after it fails.
  while (status()["custom_voice"]["status"] == "processing" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status()["custom_voice"]["status"], "ready");

  // A sample shorter than its header says did not arrive whole.
  r = client_->Post("/api/custom-voice", auth(),
                    httplib::MultipartFormDataItems{{"audio", wav.substr(0, wav.size() - 1), "s.wav", "audio/wav"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], "Voice sample is incomplete");

  r = client_->Post("/api/custom-voice/delete", auth(), "", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(status()["custom_voice"]["status"], "none");
  EXPECT_FALSE(status().contains("voiceId"));
  // Once the voice is deleted there is nothing to enable, hence 404 even though the body is valid.
  r = client_->Post("/api/custom-voice/enable", auth(), R"({"enabled":true})", "application/json");
  EXPECT_EQ(r->status, 404);
}

TEST_F(AccountRoutes, PasswordChangeAndAccountDeletion) {
  // Each request has one thing wrong: here the new password is long enough and only the current
  // one is incorrect; the next has the right current password but a new one of 5 characters.
  auto r = client_->Post("/api/account/change-password", auth(),
                         R"({"currentPassword":"nope","newPassword":"long-enough"})", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], "Current password is incorrect");
  r = client_->Post("/api/account/change-password", auth(),
                    R"({"currentPassword":"tolkaris-demo","newPassword":"short"})", "application/json");
  EXPECT_EQ(json::parse(r->body)["error"], "New password must be at least 8 characters");
  r = client_->Post("/api/account/change-password", auth(),
                    R"({"currentPassword":"tolkaris-demo","newPassword":"long-enough"})", "application/json");
  EXPECT_EQ(r->status, 200);

  r = client_->Post("/api/account/delete", auth(), "{}", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["message"], "Your account was deleted");
  // The token outlived the password change, since the delete request was accepted with it, but it
  // stops working with the account.
  EXPECT_EQ(client_->Get("/api/user/status", auth())->status, 401);
}

TEST_F(AccountRoutes, UpdatePolicyNeedsNoTokenAndIsEmptyUntilSet) {
  // 204 tells the client that no policy is set; neither request in this test sends an
  // Authorization header.
  EXPECT_EQ(client_->Get("/api/desktop/update-policy/windows/x86_64/0.3.1")->status, 204);
  localcloud::set_update_policy(cloud_->state(), {{"version", "0.3.2"}, {"policy", {{"severity", "required"}}}});
  auto r = client_->Get("/api/desktop/update-policy/windows/x86_64/0.3.1");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["version"], "0.3.2");
}

}  // namespace

// The page calls the account and update-policy paths straight from the window, so those answer the
// browser's preflight and name the page's origin; paths only the backend calls stay without CORS.
TEST_F(AccountRoutes, PagePathsAnswerThePreflightAndNameThePageOrigin) {
  // A browser sends its preflight without credentials, so these headers carry no token and the
  // routes must answer all the same.
  const httplib::Headers from_page = {{"Origin", "http://127.0.0.1:1420"},
                                      {"Access-Control-Request-Method", "POST"},
                                      {"Access-Control-Request-Headers", "authorization, content-type"}};
  for (const char* path :
       {"/api/account/change-password", "/api/account/delete", "/api/desktop/update-policy/linux/x86_64/0.3.1"}) {
    SCOPED_TRACE(path);
    auto pre = client_->Options(path, from_page);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:1420");
    // The search is case-sensitive, so the header name must come back in lower case, as the
    // preflight asked for it.
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("authorization"), std::string::npos);
  }

  httplib::Headers headers = auth();
  headers.emplace("Origin", "http://127.0.0.1:1420");
  // The password is wrong on purpose: an error answer needs the origin header too, or the browser
  // would hide the message from the page.
  auto wrong = client_->Post("/api/account/change-password", headers,
                             R"({"currentPassword":"not-it","newPassword":"Another-Pass-1"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:1420");

  // Sends the same Origin as the request above, so the missing header is down to the path and not
  // to the request.
  auto backend_only = client_->Get("/api/user/status", headers);
  ASSERT_TRUE(backend_only);
  EXPECT_FALSE(backend_only->has_header("Access-Control-Allow-Origin"));
}
