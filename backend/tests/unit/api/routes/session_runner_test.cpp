#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "api/routes/session_routes.h"
#include "api/state/session_runner.h"
#include "api_routes_fixture.h"
#include "hosted/brain_routes.h"

namespace tolkaris::api::test {
namespace {

// Seconds are cut, not rounded, so 59.999 is still "00:59". Minutes are not carried into hours:
// 7385 s is 123 * 60 + 5, hence "123:05". A negative time counts as zero.
TEST(SessionLog, ElapsedTimeFormat) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00"},     {7, "00:07"},     {7.99, "00:07"}, {75, "01:15"},    {750, "12:30"},
               {6000, "100:00"}, {7385, "123:05"}, {-3, "00:00"},   {59.999, "00:59"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.seconds), c.text) << c.seconds;
}

TEST(SessionLog, EntriesCarryIdsAndTimestampsAndTheLastHundredAreKept) {
  // The runner reads its clock through the lambda below, which refers to this variable, so
  // changing it moves the runner's time. It starts at .250 and moves on by 75.5 s, which gives
  // 1700000075750 ms in the ids and, with the half second cut, "01:15" as the elapsed time.
  double now = 1700000000.250;
  testing::ScriptedAudioLayer audio;
  auto runner =
      std::make_shared<BrainOnlySessionRunner>(HostedEndpoint{}, "", engine::SessionMode::listen,
                                               TranslationSettings::defaults(), "", audio, [&] { return now; });
  // An empty text adds no entry and uses up no number: the next entry is still number 1.
  runner->append_log("spoken", "");
  EXPECT_EQ(runner->translation_log(), Json::array());

  now += 75.5;
  runner->append_log("spoken", "Hallo zusammen");
  runner->append_log("translated", "Hello everyone");
  Json log = runner->translation_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(
      log[0],
      (Json{{"id", "spoken-1-1700000075750"}, {"type", "spoken"}, {"timestamp", "01:15"}, {"text", "Hallo zusammen"}}));
  EXPECT_EQ(log[1]["id"], "translated-2-1700000075750");

  // With the two entries above this makes 150. The last hundred stay, so the oldest one left is
  // t51.
  for (int i = 3; i <= 150; ++i) runner->append_log(i % 2 ? "spoken" : "translated", "t" + std::to_string(i));
  log = runner->translation_log();
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.front()["text"], "t51");
  EXPECT_EQ(log.back()["text"], "t150");
  const std::regex id(R"((spoken|translated)-(\d+)-(\d{13}))");
  std::smatch m;
  // The match results point into the string they were made from, so the id is held in a named
  // string that lives as long as m.
  const std::string last = log.back()["id"];
  ASSERT_TRUE(std::regex_match(last, m, id)) << last;
  // The 150th entry carries 101, not 150: the number equals the hundred entries kept plus the new
  // one, not a count over the whole session.
  EXPECT_EQ(m[2], "101");
  // A copy does not follow later appends.
  runner->append_log("spoken", "later");
  EXPECT_EQ(log.back()["text"], "t150");
}

TEST(SessionLog, EachTranslationTakesItsOwnDelayOnce) {
  testing::ScriptedAudioLayer audio;
  auto runner = std::make_shared<BrainOnlySessionRunner>(HostedEndpoint{}, "", engine::SessionMode::listen,
                                                         TranslationSettings::defaults(), "", audio);
  // A unit's speech starts before the next unit is logged; the same text twice stays two entries.
  runner->append_log("spoken", "Danke");
  runner->append_log("translated", "Thanks");
  // At this point only one "Thanks" is logged, so the delay can only go to log[1]. Delays are
  // rounded to whole milliseconds: 1234.4 becomes 1234 and 987.6 below becomes 988.
  runner->record_latency("Thanks", 1234.4);
  runner->append_log("spoken", "Danke");
  runner->append_log("translated", "Thanks");
  runner->record_latency("Unknown", 10.0);
  // A delay that is not a number must not use up the waiting entry; if it did, 987.6 would find no
  // place and log[3] would lack its 988.
  runner->record_latency("Thanks", std::nan(""));
  runner->record_latency("Thanks", 987.6);
  runner->record_latency("Thanks", 5.0);  // both entries have theirs already
  const Json log = runner->translation_log();
  ASSERT_EQ(log.size(), 4u);
  // A spoken line gets no delay even though its translation has one.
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
  auto runner = std::make_shared<BrainOnlySessionRunner>(HostedEndpoint{}, "", engine::SessionMode::broadcast,
                                                         TranslationSettings::defaults(), "", audio);
  EXPECT_EQ(runner->status(), SessionRegistry::idle_status());
  // Stopping must return when there is no session thread to wait for, and a second stop must do no
  // harm.
  runner->stop();
  runner->stop();
}

// Only "fast_interpreter" gives "faster". Any other latency mode gives "higher_quality", the
// number 7 included: the settings route stores this key without checking its type, so the mapping
// has to cope with one.
TEST(RuntimeSettings, MappingFromTheSessionSettings) {
  const HostedEndpoint hosted{"https://hosted.example", "9.9.9", nullptr};
  const struct {
    engine::SessionMode mode;
    Json latency;
    const char* engine_mode;
    const char* quality;
  } cases[] = {
      {engine::SessionMode::listen, "lab", "listen", "higher_quality"},
      {engine::SessionMode::listen, "fast_interpreter", "listen", "faster"},
      {engine::SessionMode::broadcast, "fast_interpreter", "broadcast", "faster"},
      {engine::SessionMode::broadcast, "anything", "broadcast", "higher_quality"},
      {engine::SessionMode::listen, 7, "listen", "higher_quality"},
  };
  for (const auto& c : cases) {
    TranslationSettings s = TranslationSettings::defaults();
    s.fields["latencyMode"] = c.latency;
    // The two device ids differ, so an exchange of input and output would show.
    s.fields["inputDeviceId"] = 4;
    s.fields["outputDeviceId"] = 2;
    const auto rs = build_runtime_settings(hosted, "wss://rec.example/v1/listen", c.mode, s, "user-token", "rec-token");
    EXPECT_EQ(engine::to_string(rs.mode), c.engine_mode) << api_mode_name(c.mode);
    EXPECT_EQ(rs.quality_preference, c.quality) << c.latency.dump();
    // The languages are not set in this test, so these two values are the defaults passed through.
    EXPECT_EQ(rs.source_language, "Auto-detect");
    EXPECT_EQ(rs.target_language, "English");
    EXPECT_EQ(rs.hosted_api_url, "https://hosted.example");
    EXPECT_EQ(rs.app_version, "9.9.9");
    EXPECT_EQ(rs.auth_token, "user-token");
    EXPECT_EQ(rs.deepgram_access_token, "rec-token");
    EXPECT_EQ(rs.deepgram_url, "wss://rec.example/v1/listen");
    EXPECT_EQ(rs.input_device_id, 4);
    EXPECT_EQ(rs.output_device_id, 2);
    EXPECT_TRUE(rs.echo_cancellation);
  }
  // The loop above saw echo cancellation on by default; switching it off here shows that the
  // setting is passed on and is not a constant.
  TranslationSettings off = TranslationSettings::defaults();
  off.fields["echoCancellation"] = false;
  EXPECT_FALSE(build_runtime_settings(hosted, "", engine::SessionMode::listen, off, "", "").echo_cancellation);
}

// The session routes: starts that end before an engine is built, and whole sessions on the
// scripted machine against the stand-ins.
class SessionRoutesTest : public ApiRoutesTest {
 protected:
  void register_extra_routes(ApiServer& server, AppContext& ctx) override {
    ctx.config.deepgram_url = local_->cloud().recognition_url();
    register_session_routes(server, ctx);
  }

  // A failed ASSERT leaves a test early with the feeder still running. It is joined before the
  // base class takes the fixture down, because it calls into audio_, and because destroying a
  // std::thread that was not joined ends the program.
  void TearDown() override {
    stop_feeding();
    ApiRoutesTest::TearDown();
  }

  // The mode is the word in the route, "test" or "broadcast" in these tests. A Listen session is
  // started with "test".
  httplib::Result start(const char* mode) {
    return client_->Post((std::string("/api/session/") + mode + "/start").c_str(), auth(), "", "application/json");
  }

  // A client of its own, for requests made beside another that is still waiting for its answer.
  std::unique_ptr<httplib::Client> second_client() {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Well above the 3 s stall used with it, so the request that waits for the old session's stop
    // does not time out in the client.
    client->set_read_timeout(30, 0);
    return client;
  }

  // Speaks into whichever microphone stream runs, one 20 ms block every 20 ms, until stopped.
  void start_feeding() {
    // Set before the thread starts; otherwise the loop could see false at once and feed nothing.
    feeding_ = true;
    feeder_ = std::thread([this] {
      // 960 samples in 20 ms make 48,000 a second.
      std::vector<std::int16_t> block(960);
      for (std::size_t i = 0; feeding_; ++i) {
        for (std::size_t j = 0; j < block.size(); ++j) {
          // The sample index runs on from block to block, so the tone has no jump where two blocks
          // meet. A step of 0.06 radians at 48,000 samples a second is about 458 Hz, and a peak of
          // 6000 stays far inside 16 bits.
          block[j] = static_cast<std::int16_t>(6000.0 * std::sin(0.06 * static_cast<double>(i * block.size() + j)));
        }
        audio_->feed(block, block.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // May be called again, or with no feeder started: joinable() is false then. The thread notices
  // the flag after its current 20 ms pause at the latest, so the join is short.
  void stop_feeding() {
    feeding_ = false;
    if (feeder_.joinable()) feeder_.join();
  }

  // Audio bytes the recognition stand-in has received over all connections.
  std::size_t recognition_bytes() {
    std::size_t total = 0;
    for (const auto& c : local_->cloud().recognition().connections()) {
      for (const std::size_t n : c.binary_sizes) total += n;
    }
    return total;
  }

  // Samples written to every output stream so far.
  std::size_t output_samples() {
    std::size_t total = 0;
    // Closed streams stay in outputs(), so the total does not drop when a session ends and can be
    // compared before and after a stop.
    for (const auto& o : audio_->outputs()) total += o.samples.size();
    return total;
  }

  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

// Asks pred every 20 ms until it holds or the limit has passed. pred is asked before the time is
// checked, so it runs at least once, and a success during the last pause still counts. The steady
// clock keeps a change of system time from stretching or cutting the wait.
template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(SessionRoutesTest, StartRefusals) {
  const struct {
    const char* name;
    const char* mode;
    // A device is its name, its input channels and its output channels: "Speakers" with 0 and 2
    // alone leaves the machine without a microphone.
    std::vector<testing::ScriptedDevice> devices;
    // Alters the hosted account for the case. The three device cases leave it alone, so their
    // refusals come from the machine only.
    std::function<void(localcloud::CloudUser&)> knobs;
    int status;
    const char* error;
  } cases[] = {
      {"no microphone",
       "test",
       {{"Speakers", 0, 2}},
       [](localcloud::CloudUser&) {},
       400,
       "No microphone was detected."},
      {"no cable",
       "broadcast",
       {{"Mic", 1, 0}, {"Speakers", 0, 2}},
       [](localcloud::CloudUser&) {},
       400,
       BROADCAST_NEEDS_VIRTUAL_MICROPHONE.data()},
      {"no output",
       "test",
       {{"Mic", 1, 0}},
       [](localcloud::CloudUser&) {},
       400,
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
    // The context is pointed at the new layer first. The assignment below frees the old one, and
    // in the other order ctx_->audio would for a moment point at freed memory.
    ctx_->audio = layer.get();
    audio_ = std::move(layer);
    // Puts the account back to its defaults, keeping only id, email and password, before the
    // case's own change. Without this the unverified account of one case would still be unverified
    // in the "no voice" case and give the wrong refusal.
    set_demo_user([](localcloud::CloudUser& u) { u = localcloud::CloudUser{u.id, u.email, u.password}; });
    set_demo_user(c.knobs);
    const auto r = start(c.mode);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    const Json j = body_of(r);
    EXPECT_EQ(j["ok"], false) << c.name;
    EXPECT_EQ(j["error"], c.error) << c.name;
    // A refusal carries the app state along with its error, and that state shows no session.
    EXPECT_EQ(j["state"]["screen"], "main") << c.name;
    EXPECT_EQ(j["state"]["sessionStatus"], SessionRegistry::idle_status()) << c.name;
  }
  // None of the refusals left its error in the status, unlike the failed start in the next test.
  EXPECT_EQ(body_of(client_->Get("/api/session/status")), SessionRegistry::idle_status());
}

TEST_F(SessionRoutesTest, RecognitionTokenRefusalFailsTheStartAndStaysVisibleUntilStop) {
  local_->set_fault("deepgram.token",
                    localcloud::Fault{{}, 402, localcloud::FaultBody::json_error, "Recognition minutes used up", -1});
  auto r = start("test");
  // The hosted 402 does not pass through as it is: the start answers 500 and keeps only the hosted
  // message.
  EXPECT_EQ(r->status, 500);
  Json j = body_of(r);
  EXPECT_EQ(j["error"], "Recognition minutes used up");
  EXPECT_EQ(j["state"]["sessionStatus"]["error"], "Recognition minutes used up");

  // The session is not running, yet its error stays in the slot. The status and live-state routes
  // must both show it, so that a later poll still learns why the start failed.
  const Json failed{{"running", false},
                    {"ready", false},
                    {"mode", nullptr},
                    {"error", "Recognition minutes used up"},
                    {"warning", nullptr}};
  EXPECT_EQ(body_of(client_->Get("/api/session/status")), failed);
  EXPECT_EQ(body_of(client_->Get("/api/session/live-state")),
            (Json{{"ok", true}, {"sessionStatus", failed}, {"translationLog", Json::array()}}));
  EXPECT_EQ(body_of(client_->Get("/api/app-state", auth()))["previewState"], "quick_expanded");

  // There is no running session to stop, but the stop still answers 200 and clears the kept error.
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

// A stop answers within its wait even when the hosted close-out is slow, and from its answer on the
// microphone sends nothing and nothing plays; the close-out still completes, in the background.
TEST_F(SessionRoutesTest, StopSilencesTheSessionBeforeASlowHostedCloseOut) {
  // Writes take as long as the audio they carry, so speech is still playing when the stop comes.
  audio_->set_write_delay(std::chrono::milliseconds(20));
  auto r = start("test");
  ASSERT_EQ(r->status, 200) << r->body;
  start_feeding();
  // Both counts must be above zero before the stop; otherwise the later checks that they no longer
  // grow would pass for a session that never sent or played anything.
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] { return output_samples() > 0 && recognition_bytes() > 0; }))
      << "the session never spoke";

  // Set only now, so the start and the speech are not slowed. The stop waits up to 2 s and the
  // test then sleeps 1.5 s, 3.5 s together, so the checks below still fall within the 4 s
  // close-out.
  local_->set_fault("brain.finalize",
                    localcloud::Fault{std::chrono::milliseconds(4000), 0, localcloud::FaultBody::normal, "", -1});
  r = client_->Post("/api/session/stop", "", "application/json");
  ASSERT_EQ(r->status, 200);
  // Read after the answer, not before the request: sound that passes while the stop is being
  // handled is allowed, and anything later is not.
  const std::size_t sent_at_stop = recognition_bytes();
  const std::size_t played_at_stop = output_samples();
  EXPECT_FALSE(audio_->input_running());

  // The close-out is still under way; the microphone goes on being fed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(recognition_bytes(), sent_at_stop) << "audio reached recognition after the stop answered";
  EXPECT_EQ(output_samples(), played_at_stop) << "speech played after the stop answered";
  EXPECT_FALSE(audio_->input_running());
  for (const auto& o : audio_->outputs()) EXPECT_TRUE(o.closed);

  // The hosted session is closed in the background, so the runner has to end before the close-out
  // requests and the open sessions are counted.
  EXPECT_TRUE(ctx_->sessions.wait_for_stopped_runners(std::chrono::seconds(15)));
  EXPECT_EQ(local_->brain_requests("brain.finalize").size(), 1u);
  EXPECT_TRUE(localcloud::brain_sessions_open(local_->state()).empty());
}

// A translation the service sits on is cancelled by the stop: the session's thread (which joins the
// translator's runtime thread, which joins the calls' threads) ends well before the service would
// answer, and the hosted session is still closed.
TEST_F(SessionRoutesTest, StopDuringAHangingTranslationEndsEveryThreadOfTheSessionPromptly) {
  // Set before the start, so that the very first translation hangs. Its 8 s are well over the 5 s
  // allowed below, so a stop that waited for the answer would miss the limit.
  local_->set_fault("brain.translate",
                    localcloud::Fault{std::chrono::milliseconds(8000), 0, localcloud::FaultBody::normal, "", -1});
  auto r = start("test");
  ASSERT_EQ(r->status, 200) << r->body;
  start_feeding();
  // Waits until the service has the request, so the stop meets a call that is under way.
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] { return !local_->brain_requests("brain.translate").empty(); }))
      << "no translation was asked for";
  // Joined before the clock starts, so the feeder's last pause is not part of the measured time.
  stop_feeding();

  const auto stopped_at = std::chrono::steady_clock::now();
  r = client_->Post("/api/session/stop", "", "application/json");
  ASSERT_EQ(r->status, 200);
  EXPECT_TRUE(ctx_->sessions.wait_for_stopped_runners(std::chrono::seconds(5)))
      << "the session's thread still waited for the translation";
  // Measured from before the stop request, so the 5 s cover the answer and the end of the threads
  // together; the wait above alone would give the threads 5 s counted from the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  EXPECT_EQ(local_->brain_requests("brain.finalize").size(), 1u);
}

// Starting Broadcast over a running Listen session stops the old one without holding the slot:
// the live state answers while that stop is still waiting for the hosted close-out.
TEST_F(SessionRoutesTest, LiveStateAnswersWhileAStartStopsTheOldSession) {
  auto r = start("test");
  ASSERT_EQ(r->status, 200) << r->body;
  start_feeding();
  // Set after the Listen session has started; what it slows is that session's close-out when
  // Broadcast takes over.
  local_->set_fault("brain.finalize",
                    localcloud::Fault{std::chrono::milliseconds(3000), 0, localcloud::FaultBody::normal, "", -1});

  // Declared before the future, which refers to it. A failed ASSERT leaves the test early, and the
  // future's destructor then waits for the request while the client still exists.
  auto starter = second_client();
  auto broadcast = std::async(std::launch::async, [&] {
    return starter->Post("/api/session/broadcast/start", auth(), "", "application/json");
  });
  // The close-out request shows that the old session's stop has begun, which is the moment the
  // poll below has to fall into.
  ASSERT_TRUE(within(std::chrono::seconds(5), [&] { return local_->brain_requests("brain.finalize").size() == 1; }));
  // The old session's close-out has been asked for and is stalled; the new session is not begun.
  ASSERT_EQ(local_->brain_requests("brain.start").size(), 1u);
  auto poller = second_client();
  const auto asked = std::chrono::steady_clock::now();
  const auto live = poller->Get("/api/session/live-state");
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  // The old session's stop may wait up to 2 s; a poll must not wait with it.
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  // Still one start after the poll was answered, so the answer came during the old session's stop
  // and not after it.
  EXPECT_EQ(local_->brain_requests("brain.start").size(), 1u) << "the live state waited for the old session's stop";
  // A wait of zero only asks: the Broadcast start must still be without an answer.
  EXPECT_EQ(broadcast.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Blocks until the old session's stop is over and Broadcast has started.
  const auto started = broadcast.get();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(body_of(client_->Get("/api/session/status"))["mode"], "broadcasting");
  // One slot: the Listen session's microphone closed before the Broadcast one opened.
  const auto opened = audio_->input_attempts();
  // Attempts that failed are listed too, so only the opened ones count: one for Listen, one for
  // Broadcast. The single close below is Listen's, since Broadcast is still running.
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(), [](const auto& a) { return a.opened; }), 2);
  EXPECT_EQ(audio_->input_closes(), 1);
  r = client_->Post("/api/session/stop", "", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(ctx_->sessions.wait_for_stopped_runners(std::chrono::seconds(15)));
  EXPECT_TRUE(localcloud::brain_sessions_open(local_->state()).empty());
}

}  // namespace
}  // namespace tolkaris::api::test
