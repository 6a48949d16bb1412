#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "api/routes/session_routes.h"
#include "api/state/session_runner.h"
#include "api_routes_fixture.h"

namespace tolkaris::api::test {
namespace {

TEST(SessionLog, ElapsedTimeFormat) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00"},     {7, "00:07"},      {7.99, "00:07"},  {75, "01:15"},   {750, "12:30"},
               {6000, "100:00"}, {7385, "123:05"},  {-3, "00:00"},    {59.999, "00:59"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(SessionLog, EntriesCarryIdsAndTimestampsAndTheLastHundredAreKept) {
  double now = 1700000000.250;
  testing::ScriptedAudioLayer audio;
  auto runner = std::make_shared<BrainOnlySessionRunner>(HostedEndpoint{}, "", "testing", TranslationSettings::defaults(),
                                                         "", audio, [&] { return now; });
  runner->_append_log("spoken", "");
  EXPECT_EQ(runner->translation_log(), Json::array());

  now += 75.5;
  runner->_append_log("spoken", "Hallo zusammen");
  runner->_append_log("translated", "Hello everyone");
  Json log = runner->translation_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (Json{{"id", "spoken-1-1700000075750"}, {"type", "spoken"}, {"timestamp", "01:15"},
                          {"text", "Hallo zusammen"}}));
  EXPECT_EQ(log[1]["id"], "translated-2-1700000075750");

  for (int i = 3; i <= 150; ++i) runner->_append_log(i % 2 ? "spoken" : "translated", "t" + std::to_string(i));
  log = runner->translation_log();
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.front()["text"], "t51");
  EXPECT_EQ(log.back()["text"], "t150");
  const std::regex id(R"((spoken|translated)-(\d+)-(\d{13}))");
  std::smatch m;
  const std::string last = log.back()["id"];
  ASSERT_TRUE(std::regex_match(last, m, id)) << last;
  EXPECT_EQ(m[2], "101");
  // A copy does not follow later appends.
  runner->_append_log("spoken", "later");
  EXPECT_EQ(log.back()["text"], "t150");
}

TEST(SessionLog, EachTranslationTakesItsOwnDelayOnce) {
  testing::ScriptedAudioLayer audio;
  auto runner = std::make_shared<BrainOnlySessionRunner>(HostedEndpoint{}, "", "testing", TranslationSettings::defaults(),
                                                         "", audio);
  // A unit's speech starts before the next unit is logged; the same text twice stays two entries.
  runner->_append_log("spoken", "Danke");
  runner->_append_log("translated", "Thanks");
  runner->_record_latency("Thanks", 1234.4);
  runner->_append_log("spoken", "Danke");
  runner->_append_log("translated", "Thanks");
  runner->_record_latency("Unknown", 10.0);
  runner->_record_latency("Thanks", std::nan(""));
  runner->_record_latency("Thanks", 987.6);
  runner->_record_latency("Thanks", 5.0);  // both entries have theirs already
  const Json log = runner->translation_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(log[0].contains("latencyMs"));
  EXPECT_EQ(log[1]["latencyMs"], 1234);
  EXPECT_EQ(log[3]["latencyMs"], 988);
  // The delay follows the entry's own keys, which keep their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : log[3].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "timestamp", "text", "latencyMs"}));
}

TEST(SessionLog, AnUnstartedRunnerIsNotRunning) {
  testing::ScriptedAudioLayer audio;
  auto runner = std::make_shared<BrainOnlySessionRunner>(HostedEndpoint{}, "", "broadcasting",
                                                         TranslationSettings::defaults(), "", audio);
  EXPECT_EQ(runner->status(), SessionRegistry::idle_status());
  runner->stop();
  runner->stop();
}

TEST(RuntimeSettings, MappingFromTheSessionSettings) {
  const HostedEndpoint hosted{"https://hosted.example", "9.9.9", nullptr};
  const struct {
    std::string mode;
    Json latency;
    const char* engine_mode;
    const char* quality;
  } cases[] = {
      {"testing", "lab", "listen", "higher_quality"},
      {"testing", "fast_interpreter", "listen", "faster"},
      {"broadcasting", "fast_interpreter", "broadcast", "faster"},
      {"broadcasting", "anything", "broadcast", "higher_quality"},
      {"testing", 7, "listen", "higher_quality"},
  };
  for (const auto& c : cases) {
    TranslationSettings s = TranslationSettings::defaults();
    s.fields["latencyMode"] = c.latency;
    s.fields["inputDeviceId"] = 4;
    s.fields["outputDeviceId"] = 2;
    const auto rs = build_runtime_settings(hosted, "wss://rec.example/v1/listen", c.mode, s, "user-token", "rec-token");
    EXPECT_EQ(rs.mode, c.engine_mode) << c.mode;
    EXPECT_EQ(rs.quality_preference, c.quality) << c.latency.dump();
    EXPECT_EQ(rs.source_language, "Auto-detect");
    EXPECT_EQ(rs.target_language, "English");
    EXPECT_EQ(rs.hosted_api_url, "https://hosted.example");
    EXPECT_EQ(rs.app_version, "9.9.9");
    EXPECT_EQ(rs.auth_token, "user-token");
    EXPECT_EQ(rs.deepgram_access_token, "rec-token");
    EXPECT_EQ(rs.deepgram_url, "wss://rec.example/v1/listen");
    EXPECT_EQ(rs.input_device_id, 4);
    EXPECT_EQ(rs.output_device_id, 2);
  }
}

// The session routes, for every start that ends before an engine is built.
class SessionRoutesTest : public ApiRoutesTest {
 protected:
  void register_extra_routes(ApiServer& server, AppContext& ctx) override { register_session_routes(server, ctx); }

  httplib::Result start(const char* mode) {
    return client_->Post((std::string("/api/session/") + mode + "/start").c_str(), auth(), "", "application/json");
  }
};

TEST_F(SessionRoutesTest, StartRefusals) {
  const struct {
    const char* name;
    const char* mode;
    std::vector<testing::ScriptedDevice> devices;
    std::function<void(localcloud::CloudUser&)> knobs;
    int status;
    const char* error;
  } cases[] = {
      {"no microphone", "test", {{"Speakers", 0, 2}}, [](localcloud::CloudUser&) {}, 400, "No microphone was detected."},
      {"no cable", "broadcast", {{"Mic", 1, 0}, {"Speakers", 0, 2}}, [](localcloud::CloudUser&) {}, 400,
       BROADCAST_NEEDS_VIRTUAL_MICROPHONE.data()},
      {"no output", "test", {{"Mic", 1, 0}}, [](localcloud::CloudUser&) {}, 400,
       "No speaker or headphones output was detected."},
      {"unverified", "test", usual_machine(), [](localcloud::CloudUser& u) { u.status_verified = false; }, 401,
       "Please sign in again"},
      {"no voice", "broadcast", usual_machine(), [](localcloud::CloudUser& u) { u.voice_status = "none"; }, 403,
       "Personal voice is required"},
      {"status unavailable", "test", usual_machine(), [](localcloud::CloudUser& u) { u.status_error = true; }, 503,
       "Could not verify your account. Try again."},
  };
  for (const auto& c : cases) {
    auto layer = std::make_unique<testing::ScriptedAudioLayer>(c.devices, 0, std::nullopt);
    ctx_->audio = layer.get();
    audio_ = std::move(layer);
    set_demo_user([](localcloud::CloudUser& u) { u = localcloud::CloudUser{u.id, u.email, u.password}; });
    set_demo_user(c.knobs);
    const auto r = start(c.mode);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    const Json j = body_of(r);
    EXPECT_EQ(j["ok"], false) << c.name;
    EXPECT_EQ(j["error"], c.error) << c.name;
    EXPECT_EQ(j["state"]["screen"], "main") << c.name;
    EXPECT_EQ(j["state"]["sessionStatus"], SessionRegistry::idle_status()) << c.name;
  }
  EXPECT_EQ(body_of(client_->Get("/api/session/status")), SessionRegistry::idle_status());
}

TEST_F(SessionRoutesTest, RecognitionTokenRefusalFailsTheStartAndStaysVisibleUntilStop) {
  local_->set_fault("deepgram.token",
                    localcloud::Fault{{}, 402, localcloud::FaultBody::json_error, "Recognition minutes used up", -1});
  auto r = start("test");
  EXPECT_EQ(r->status, 500);
  Json j = body_of(r);
  EXPECT_EQ(j["error"], "Recognition minutes used up");
  EXPECT_EQ(j["state"]["sessionStatus"]["error"], "Recognition minutes used up");

  const Json failed{{"running", false}, {"ready", false}, {"mode", nullptr}, {"error", "Recognition minutes used up"},
                    {"warning", nullptr}};
  EXPECT_EQ(body_of(client_->Get("/api/session/status")), failed);
  EXPECT_EQ(body_of(client_->Get("/api/session/live-state")),
            (Json{{"ok", true}, {"sessionStatus", failed}, {"translationLog", Json::array()}}));
  EXPECT_EQ(body_of(client_->Get("/api/app-state", auth()))["previewState"], "quick_expanded");

  r = client_->Post("/api/session/stop", "", "application/json");
  EXPECT_EQ(r->status, 200);
  j = body_of(r);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["state"]["sessionStatus"], SessionRegistry::idle_status());
  EXPECT_EQ(j["state"]["translationLog"], Json::array());
  EXPECT_EQ(j["state"]["previewState"], "quick_expanded");
  EXPECT_EQ(body_of(client_->Get("/api/session/status")), SessionRegistry::idle_status());
  EXPECT_EQ(body_of(client_->Get("/api/session/translation-log")),
            (Json{{"ok", true}, {"translationLog", Json::array()}}));
}

}  // namespace
}  // namespace tolkaris::api::test
