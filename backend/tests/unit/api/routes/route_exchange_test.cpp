// Routes answered as values, without a server or a connection: a request value in, a response
// value out, through the same pipeline and handlers the connections use.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"
#include "api/routes/routes.h"
#include "api/state/external_auth_slot.h"
#include "api/state/settings_state.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::api {
namespace {

class RouteExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The health test finds this text again in the body it compares byte for byte, so the two
    // change together.
    ctx_.config.app_version = "4.5.6-test";
    // Nothing listens on port 9: a hosted call fails at once.
    ctx_.config.hosted_api_url = "http://127.0.0.1:9";
    ctx_.hosted_session = std::make_shared<net::HttpClient>();
    ctx_.settings = std::make_shared<SettingsState>();
    ctx_.external_auth = std::make_shared<ExternalAuthSlot>();
    ctx_.audio = &audio_;
    FrameOptions options;
    options.allowed_origins = {"tolkaris://localhost"};
    options.fallback_origin = "https://fallback.test";
    server_ = std::make_unique<ApiServer>(options);
    register_all_routes(*server_, ctx_);
  }

  // Builds a request that the pipeline lets through unless a test alters it: a loopback Host and a
  // loopback peer. The target is split into path and query here, since no connection has parsed
  // it.
  static HttpRequest request(const std::string& method, const std::string& target, std::string body = "",
                             const std::string& content_type = "application/json") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    split_target(target, req.path, req.query);
    req.headers.add("Host", "127.0.0.1:8790");
    // An empty body gets neither header, as a plain GET would arrive.
    if (!body.empty()) {
      req.headers.add("Content-Type", content_type);
      // The length has to be read before the body is moved into the request below.
      req.headers.add("Content-Length", std::to_string(body.size()));
    }
    req.body = std::move(body);
    req.remote_addr = "127.0.0.1";
    return req;
  }

  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a parse
  // error.
  static Json json_of(const HttpResponse& res) { return Json::parse(res.body, nullptr, false); }

  testing::ScriptedAudioLayer audio_{{{"USB Microphone", 1, 0}, {"Speakers", 0, 2}}, 0, 1};
  AppContext ctx_;
  std::unique_ptr<ApiServer> server_;
};

TEST_F(RouteExchangeTest, HealthAnswersItsExactBytes) {
  // Comparing the raw body, not parsed JSON, also pins the key order and the closing newline.
  const HttpResponse res = server_->handle(request("GET", "/api/health"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"ok\":true,\"runtime\":\"brain\",\"version\":\"4.5.6-test\"}\n");
}

// Each case spoils one thing in a request built by request(), so the answer can be put down to
// that one thing. The pre-flight names a path that does not exist and still gets 204. The nested
// body is one object around 64 arrays, 65 levels in all. The transcript case gets 400 though no
// transcript is stored, so the format is judged before the transcript is looked up.
TEST_F(RouteExchangeTest, PipelineRefusalsComeBeforeAnyHandler) {
  HttpRequest foreign_host = request("GET", "/api/health");
  // request() has already put a Host in, so it is replaced here; Origin below is not there yet and
  // is added.
  foreign_host.headers.set("Host", "attacker.example:8790");
  HttpRequest foreign_origin = request("POST", "/api/shutdown");
  foreign_origin.headers.add("Origin", "https://evil.example");
  HttpRequest remote_shutdown = request("POST", "/api/shutdown");
  // Host stays valid, so only the peer's address can cause this 403.
  remote_shutdown.remote_addr = "192.0.2.10";
  const struct {
    const char* name;
    HttpRequest req;
    int status;
    std::string body;
  } cases[] = {
      {"pre-flight", request("OPTIONS", "/no/such/path"), 204, ""},
      {"foreign Host", foreign_host, 403, "{\"ok\":false,\"error\":\"Forbidden\"}\n"},
      {"foreign Origin", foreign_origin, 403, "{\"ok\":false,\"error\":\"Forbidden\"}\n"},
      {"shutdown from another machine", remote_shutdown, 403, "{\"ok\":false,\"error\":\"Forbidden\"}\n"},
      {"wrong method", request("DELETE", "/api/health"), 405, "Method Not Allowed"},
      {"unknown path", request("GET", "/api/nope"), 404, "Not Found"},
      {"nested too deeply",
       request("PATCH", "/api/settings", "{\"voice\":" + std::string(64, '[') + std::string(64, ']') + "}"), 400,
       "{\"ok\":false,\"error\":\"Request body is nested too deeply.\"}\n"},
      {"unknown transcript format", request("GET", "/api/session/transcript?format=pdf"), 400,
       "{\"ok\":false,\"error\":\"Unknown transcript format. Use txt or srt.\"}\n"},
  };
  for (const auto& c : cases) {
    const HttpResponse res = server_->handle(c.req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }
}

TEST_F(RouteExchangeTest, SettingsChangeIsStoredAndReadBack) {
  HttpResponse res = server_->handle(request("PATCH", "/api/settings", R"({"toLanguage":"de"})"));
  // Stops here on failure, since the check after the second patch means nothing unless "de" was
  // stored.
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json_of(res)["toLanguage"], "de");
  // A body not sent as JSON counts as {}: nothing changes.
  res = server_->handle(request("PATCH", "/api/settings", R"({"toLanguage":"fr"})", "text/plain"));
  // "fr" here would mean the text/plain body had been read.
  EXPECT_EQ(json_of(res)["toLanguage"], "de");
}

TEST_F(RouteExchangeTest, VoiceUploadIsReadAsAFormBeforeAnyHostedCall) {
  // The part ends right after its file bytes, with no closing boundary. The whole form is this
  // plus "--b0--" on a line of its own; the cut one is this alone.
  const std::string part =
      "--b0\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"a.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\nRIFF";
  const std::string form = "multipart/form-data; boundary=b0";
  // This form is complete, so its 401 comes from the missing token alone. The cut one has a token
  // and fails on its form, and only the whole one with a token gets as far as the hosted call.
  HttpRequest signed_out = request("POST", "/api/custom-voice", part + "\r\n--b0--\r\n", form);
  HttpRequest cut_short = request("POST", "/api/custom-voice", part, form);
  cut_short.headers.add("Authorization", "Bearer t");
  HttpRequest whole = request("POST", "/api/custom-voice", part + "\r\n--b0--\r\n", form);
  whole.headers.add("Authorization", "Bearer t");
  const struct {
    const char* name;
    HttpRequest req;
    int status;
    const char* error;
  } cases[] = {
      {"signed out", signed_out, 401, "Sign in to manage personal voice"},
      {"cut short", cut_short, 400, "The voice sample upload could not be read"},
      // Read whole, then sent on: the hosted service cannot be reached.
      {"whole", whole, 502, "Personal voice service is temporarily unavailable"},
  };
  for (const auto& c : cases) {
    const HttpResponse res = server_->handle(c.req);
    EXPECT_EQ(res.status, c.status) << c.name << " " << res.body;
    EXPECT_EQ(json_of(res)["error"], c.error) << c.name;
  }
}

}  // namespace
}  // namespace tolkaris::api
