// The decision engine between a scripted snapshot stream and a scripted hosted brain over real
// HTTPS, speaking through the real speech player on a scripted audio layer.
#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/brain/brain_decision_engine.h"
#include "engine/support/perf_trace.h"
#include "engine/support/tls.h"
#include "scripted_brain.h"
#include "support/child_process.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::engine {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::ScriptedBrain;
using namespace std::chrono_literals;

WordTokenPtr tok(const std::string& w, double start, double end, bool is_final = true) {
  return std::make_shared<const WordToken>(WordToken{w, start, end, is_final});
}

// Hands out its snapshots in order, then either fails or waits until stopped.
class ScriptedSource : public SnapshotSource {
 public:
  ScriptedSource(asio::any_io_executor ex, std::vector<TranscriptSnapshot> snapshots, std::string fail_with = "")
      : waits_(ex), snapshots_(std::move(snapshots)), fail_with_(std::move(fail_with)) {}

  asio::awaitable<std::optional<TranscriptSnapshot>> next_snapshot() override {
    if (next_ < snapshots_.size()) co_return snapshots_[next_++];
    if (!fail_with_.empty()) throw std::runtime_error(fail_with_);
    co_await waits_.wait_until([] { return false; }, [this] { return !stopped_.load(); });
    co_return std::nullopt;
  }
  void stop() override {
    stopped_ = true;
    waits_.wake_from_any_thread();
  }
  // With a capture base, word times are seconds after it on the monotonic clock.
  [[nodiscard]] std::optional<double> captured_at(double audio_s) const override {
    if (capture_base_ == 0.0) return std::nullopt;
    return capture_base_ + audio_s;
  }
  void set_capture_base(double monotonic_s) { capture_base_ = monotonic_s; }
  void forget_through(double audio_s, std::size_t keep_newest) override {
    forgotten_through_ = audio_s;
    kept_newest_ = keep_newest;
  }
  std::atomic<bool> stopped_{false};
  std::atomic<double> forgotten_through_{-1.0};
  std::atomic<std::size_t> kept_newest_{0};

 private:
  runtime::Waits waits_;
  std::vector<TranscriptSnapshot> snapshots_;
  std::size_t next_ = 0;
  std::atomic<double> capture_base_{0.0};
  std::string fail_with_;
};

class DecisionEngineTest : public ::testing::Test {
 protected:
  DecisionEngineTest()
      : pki(localcloud::TestPki::ensure(dir.path() / "pki")), brain(pki), previous_bundle(trust_bundle()) {
    set_trust_bundle(pki.ca_cert.string());
    settings.hosted_api_url = brain.url();
    settings.auth_token = "user-token";
    settings.mode = SessionMode::listen;
    settings.source_language = "en";
    settings.target_language = "de";
    settings.quality_preference = "faster";
    settings.app_version = "0.3.1";
  }
  ~DecisionEngineTest() override {
    if (engine) engine->stop();
    if (runner.joinable()) runner.join();
    if (engine) engine->join_aux();
    set_trust_bundle(previous_bundle);
  }

  // `spoken_ago_s` > 0: the source says the words at 0 s were captured that long before now.
  void run(std::vector<TranscriptSnapshot> snapshots, std::string fail_with = "", double spoken_ago_s = 0.0) {
    source = std::make_unique<ScriptedSource>(ioc.get_executor(), std::move(snapshots), std::move(fail_with));
    if (spoken_ago_s > 0) source->set_capture_base(monotonic_seconds() - spoken_ago_s);
    engine = std::make_unique<BrainDecisionEngine>(
        settings, client, player,
        [this](const std::string& type, const std::string& text) {
      std::lock_guard lock(log_mutex);
      log.push_back(type + ": " + text);
        },
        ioc.get_executor());
    if (echo_check) engine->set_echo_check(echo_check);
    asio::co_spawn(ioc, engine->run(*source), [this](std::exception_ptr e) {
      run_error = runtime::error_message(e);
      run_ended = true;
    });
    runner = std::thread([this] { ioc.run(); });
  }

  template <typename Pred>
  bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  testing::TempDir dir;
  localcloud::TestPki pki;
  ScriptedBrain brain;
  std::string previous_bundle;
  BrainRuntimeSettings settings;
  testing::ScriptedAudioLayer audio{{{.name = "Headphones", .outputs = 2}}, std::nullopt, 0};
  BrainClient client{settings};
  // Each text on a stream of its own, so the tests see where one unit's playback ends.
  BrainTTSPlayer player{settings, client.speech_source(), audio, std::chrono::milliseconds(0)};
  asio::io_context ioc;
  std::unique_ptr<ScriptedSource> source;
  std::unique_ptr<BrainDecisionEngine> engine;
  BrainDecisionEngine::EchoCheck echo_check;
  std::thread runner;
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::string run_error;
  std::atomic<bool> run_ended{false};
};

TEST_F(DecisionEngineTest, EventsCarryNewFinalWordsOrTheWholeSnapshot) {
  const auto a = tok("Hello", 0.1234, 0.4);
  const auto b = tok("there.", 0.5, 0.9);
  brain.push_decision(ScriptedBrain::commit("u-1", "Hello there."));
  run({{a, b},
       {a, b, tok("how", 1.0, 1.2, false)},
       {a, b, tok("so", 0.8, 0.905)},                           // 5 ms past the handled audio: not new
       {a, b, tok("so", 0.8, 0.905), tok("yes", 0.8, 0.92)}});  // 20 ms past: new
  ASSERT_TRUE(eventually([&] { return brain.events().size() == 4; }));
  const auto events = brain.events();

  EXPECT_TRUE(std::regex_match(events[0]["eventId"].get<std::string>(), std::regex(R"(brt-\d{13}-1)")));
  EXPECT_EQ(events[0]["mode"], "listen");
  EXPECT_EQ(events[0]["localDecision"], "wait");
  EXPECT_EQ(events[0]["transcriptText"], "Hello there.");
  EXPECT_EQ(events[0]["isFinal"], true);
  EXPECT_EQ(events[0]["audioClock"], 0.9);
  EXPECT_EQ(events[0]["words"][0], (json{{"text", "Hello"}, {"start", 0.123}, {"end", 0.4}, {"isFinal", true}}));

  EXPECT_EQ(events[1]["transcriptText"], "Hello there. how");
  EXPECT_EQ(events[1]["isFinal"], false);
  EXPECT_EQ(events[1]["audioClock"], 1.2);
  EXPECT_EQ(events[2]["transcriptText"], "Hello there. so");
  EXPECT_EQ(events[3]["transcriptText"], "yes");
  EXPECT_EQ(events[3]["isFinal"], true);
  EXPECT_TRUE(std::regex_match(events[3]["eventId"].get<std::string>(), std::regex(R"(brt-\d+-4)")));
  // The source may forget the words the commit handled, but the newest that an event shows.
  EXPECT_EQ(source->forgotten_through_.load(), 0.9);
  EXPECT_EQ(source->kept_newest_.load(), BrainDecisionEngine::EVENT_WORDS);
}

TEST_F(DecisionEngineTest, LongSnapshotSendsWholeTextButTheLastEightyWords) {
  TranscriptSnapshot words;
  for (int i = 0; i < 100; ++i) words.push_back(tok("w" + std::to_string(i), i, i + 0.5));
  run({words});
  ASSERT_TRUE(eventually([&] { return brain.events().size() == 1; }));
  const auto event = brain.events()[0];
  EXPECT_EQ(event["words"].size(), 80u);
  EXPECT_EQ(event["words"][0]["text"], "w20");
  EXPECT_THAT(event["transcriptText"].get<std::string>(), ::testing::StartsWith("w0 w1 "));
}

TEST_F(DecisionEngineTest, UnitsQueueOncePerIdAndPlayInCommitOrderWithoutOverlap) {
  // Without look-ahead each unit is translated only once the one before it has been heard.
  settings.speech_lookahead = 0;
  // Playback takes a while, so later commits arrive while the first unit is being spoken.
  audio.set_write_delay(40ms);
  std::vector<int> closed_outputs_at_translate;
  brain.on_translate([&] {
    int closed = 0;
    for (const auto& o : audio.outputs()) closed += o.closed ? 1 : 0;
    closed_outputs_at_translate.push_back(closed);
  });
  brain.push_decision(ScriptedBrain::commit("u-1", "one"));
  brain.push_decision(ScriptedBrain::commit("u-1", "one again"));
  brain.push_decision(ScriptedBrain::commit("", "two"));
  brain.push_decision(ScriptedBrain::commit("u-3", ""));
  brain.push_decision({{"type", " commit_translation_unit "}, {"unitId", "u-x"}, {"text", "ignored"}});
  brain.push_decision(ScriptedBrain::commit("u-4", "four"));
  TranscriptSnapshot words;
  std::vector<TranscriptSnapshot> snapshots;
  for (int i = 0; i < 6; ++i) {
    words.push_back(tok("w" + std::to_string(i), i, i + 0.5));
    snapshots.push_back(words);
  }
  run(snapshots);
  ASSERT_TRUE(eventually([&] { return audio.outputs().size() == 4 && audio.outputs()[3].closed; }, 20s));

  EXPECT_THAT(brain.translated(), ::testing::ElementsAre("one", "two", "w3", "four"));
  EXPECT_THAT(closed_outputs_at_translate, ::testing::ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(log_lines(),
              ::testing::ElementsAre("spoken: one", "translated: [de] one", "spoken: two", "translated: [de] two",
                                     "spoken: w3", "translated: [de] w3", "spoken: four", "translated: [de] four"));
  const auto outputs = audio.outputs();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Each unit's own speech follows the player's lead of silence.
    const auto sound =
        std::find_if(outputs[i].samples.begin(), outputs[i].samples.end(), [](std::int16_t s) { return s != 0; });
    ASSERT_NE(sound, outputs[i].samples.end()) << i;
    EXPECT_EQ(*sound, static_cast<std::int16_t>(0.01F * static_cast<float>(i + 1) * 32767.0F)) << i;
  }
}

// The recogniser may hear the session's own speech as words of the user's language that repeat
// nothing it said; the canceller's view of when they were captured tells them apart.
TEST_F(DecisionEngineTest, UnitCapturedWhereOnlyTheEchoWasHeardIsSkipped) {
  const double spoken_ago = 10.0;
  std::vector<std::pair<double, double>> asked;
  std::mutex asked_mutex;
  const double base = monotonic_seconds() - spoken_ago;
  echo_check = [&](double from_s, double to_s) {
    std::lock_guard lock(asked_mutex);
    asked.emplace_back(from_s, to_s);
    // Only the first second held nothing but the echo.
    return to_s < base + 1.0 + 0.5;
  };
  brain.push_decision(ScriptedBrain::commit("u-1", "the and"));
  brain.push_decision(ScriptedBrain::commit("u-2", "hello there"));
  ::testing::internal::CaptureStdout();
  run({{tok("the", 0.2, 0.4), tok("and", 0.5, 0.8)}, {tok("hello", 2.0, 2.4), tok("there", 2.5, 2.9)}}, "", spoken_ago);
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 2; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log_lines(), ::testing::ElementsAre("spoken: hello there", "translated: [de] hello there"));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN SELF SPEECH SKIPPED -> unit_id=u-1 heard=echo only"));
  std::lock_guard lock(asked_mutex);
  ASSERT_EQ(asked.size(), 2U);
  // Asked with the capture moments of the unit's first and last word.
  EXPECT_NEAR(asked[0].second - asked[0].first, 0.6, 1e-6);
  EXPECT_NEAR(asked[1].second - asked[1].first, 0.9, 1e-6);
}

TEST_F(DecisionEngineTest, SlowEventIsDroppedAndTheNextSnapshotGoesOn) {
  brain.push_decision(ScriptedBrain::commit("u-1", "slow"), 2000ms);
  brain.push_decision(ScriptedBrain::commit("u-2", "fast"));
  ::testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  run({{tok("slow", 0.1, 0.5)}, {tok("slow", 0.1, 0.5), tok("fast", 0.6, 0.9)}});
  ASSERT_TRUE(eventually([&] { return brain.events().size() == 2; }));
  const auto second_event_after = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 2; }));
  std::this_thread::sleep_for(900ms);  // the abandoned answer arrives meanwhile and is ignored
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN SEGMENTATION FALLBACK UNAVAILABLE error=TimeoutError"));
  // The client's own 1.25 s time-out ends the call before the engine's 1.4 s wait does.
  EXPECT_GE(second_event_after, 1200ms);
  EXPECT_LT(second_event_after, 1900ms);
  EXPECT_THAT(brain.translated(), ::testing::ElementsAre("fast"));
}

TEST_F(DecisionEngineTest, FailedOrEmptyTranslationDropsOnlyThatUnit) {
  brain.push_decision(ScriptedBrain::commit("u-1", "skip"));
  brain.push_decision(ScriptedBrain::commit("u-2", "boom"));
  brain.push_decision(ScriptedBrain::commit("u-3", "fine"));
  ::testing::internal::CaptureStdout();
  run({{tok("a", 0, 0.5)},
       {tok("a", 0, 0.5), tok("b", 1, 1.5)},
       {tok("a", 0, 0.5), tok("b", 1, 1.5), tok("c", 2, 2.5)}});
  ASSERT_TRUE(
      eventually([&] { return log_lines().size() == 2 && !audio.outputs().empty() && audio.outputs()[0].closed; }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log_lines(), ::testing::ElementsAre("spoken: fine", "translated: [de] fine"));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN RUNTIME UNIT ERROR unit_id=u-2 error=BrainError"));
  EXPECT_FALSE(run_ended);
}

TEST_F(DecisionEngineTest, StopWakesAWaitingTranslationAtOnce) {
  brain.set_translate_delay(1500ms);
  brain.push_decision(ScriptedBrain::commit("u-1", "one"));
  run({{tok("one", 0, 0.5)}});
  ASSERT_TRUE(eventually([&] { return brain.translated().size() == 1; }));
  const auto stopped_at = std::chrono::steady_clock::now();
  engine->stop();
  ASSERT_TRUE(eventually([&] { return run_ended.load(); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 300ms);
  EXPECT_TRUE(run_error.empty()) << run_error;
  EXPECT_TRUE(source->stopped_);
  engine->join_aux();
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(DecisionEngineTest, SnapshotStreamFailureFailsTheRun) {
  run({{tok("a", 0, 0.5)}}, "recognition connection lost: end of stream");
  ASSERT_TRUE(eventually([&] { return run_ended.load(); }));
  EXPECT_EQ(run_error, "recognition connection lost: end of stream");
  EXPECT_FALSE(engine->running());
}

// Look-ahead: three units, the second slow to translate. The third is translated (and its speech
// fetched) while the first still plays, yet plays only after the second; no two outputs are open at
// once, the log keeps commit order, and a unit that fails on the way drops alone.
TEST_F(DecisionEngineTest, LookaheadFetchesAheadButPlaysInCommitOrderWithoutOverlap) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> heard;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"slow second",
       {"one", "slow", "three"},
       {"[de] one", "[de] slow", "[de] three"},
       {"spoken: one", "translated: [de] one", "spoken: slow", "translated: [de] slow", "spoken: three",
        "translated: [de] three"}},
      {"failing second",
       {"one", "boom", "three"},
       {"[de] one", "[de] three"},
       {"spoken: one", "translated: [de] one", "spoken: three", "translated: [de] three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs a fresh engine on the same brain and audio layer.
    if (engine) {
      engine->stop();
      runner.join();
      engine->join_aux();
      engine.reset();
      ioc.restart();
    }
    std::map<float, std::string> by_value;
    std::vector<std::string> order;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      const float value = 0.1F * static_cast<float>(i + 1);
      // A second and a half of speech at 24 kHz, written in 40 ms steps: long enough to overlap.
      brain.set_speech("[de] " + c.texts[i], value, 36000);
      by_value[value] = "[de] " + c.texts[i];
    }
    audio.set_write_delay(20ms);
    const std::size_t outputs_before = audio.outputs().size();
    std::atomic<int> outputs_at_third_translate{-1};
    brain.on_translate_text([&](const std::string& text) {
      if (text == c.texts[1]) std::this_thread::sleep_for(600ms);
      if (text == c.texts[2]) outputs_at_third_translate = static_cast<int>(audio.outputs().size() - outputs_before);
    });
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      brain.push_decision(ScriptedBrain::commit("u-" + std::string(c.name) + std::to_string(i), c.texts[i]));
    }
    {
      std::lock_guard lock(log_mutex);
      log.clear();
    }
    const double base = 10.0 * static_cast<double>(&c - cases.data()) + 100.0;
    run({{tok(c.texts[0], base, base + 0.5)},
         {tok(c.texts[0], base, base + 0.5), tok(c.texts[1], base + 1, base + 1.5)},
         {tok(c.texts[0], base, base + 0.5), tok(c.texts[1], base + 1, base + 1.5),
          tok(c.texts[2], base + 2, base + 2.5)}});
    ASSERT_TRUE(eventually(
        [&] {
      const auto outputs = audio.outputs();
      return outputs.size() == outputs_before + c.heard.size() && outputs.back().closed;
        },
        20s));
    const auto outputs = audio.outputs();
    for (std::size_t i = outputs_before; i < outputs.size(); ++i) {
      EXPECT_EQ(outputs[i].others_open_at_open, 0) << "output " << i << " opened while another played";
      // Each unit's speech follows the player's lead of silence.
      const auto& samples = outputs[i].samples;
      const auto first_sound = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return v != 0; });
      ASSERT_NE(first_sound, samples.end());
      const float value = static_cast<float>(*first_sound) / 32767.0F;
      const auto it = by_value.lower_bound(value - 0.01F);
      order.push_back(it == by_value.end() ? "?" : it->second);
    }
    EXPECT_EQ(order, c.heard);
    EXPECT_EQ(log_lines(), c.logged);
    // The third unit was asked for before the first had finished playing.
    EXPECT_LE(outputs_at_third_translate.load(), 1);
    brain.on_translate_text({});
  }
}

// Far behind the speaker (the words were spoken half a minute ago), speech plays faster, up to
// the cap and at the same sample values; a stop in the middle of it ends the run at once.
TEST_F(DecisionEngineTest, FarBehindSpeechSpeedsUpWithinTheCapAndStopsPromptly) {
  settings.catch_up_target_s = 3.0;
  settings.catch_up_max_rate = 1.25;
  // Ten seconds of speech, written in blocks that take as long as they play.
  brain.set_speech("[de] late", 0.5F, 240000);
  audio.set_write_delay(85ms);
  brain.push_decision(ScriptedBrain::commit("u-late", "late"));
  brain.push_decision(ScriptedBrain::commit("u-later", "later"));
  ::testing::internal::CaptureStdout();
  run({{tok("late", 0, 0.5)}, {tok("late", 0, 0.5), tok("later", 1, 1.5)}}, "", 30.0);
  ASSERT_TRUE(eventually([&] { return engine->playback_lag()->read(monotonic_seconds()).rate >= 1.1; }, 10s));
  const auto reading = engine->playback_lag()->read(monotonic_seconds());
  EXPECT_LE(reading.rate, 1.25);
  EXPECT_GT(reading.behind_s, 25.0);

  const auto stopped_at = std::chrono::steady_clock::now();
  engine->stop();
  player.stop();
  ASSERT_TRUE(eventually([&] { return run_ended.load(); }, 1s));
  engine->join_aux();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN PLAYBACK RATE -> rate=1.05"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("rate=1.30")));
  // Faster speech keeps its level: sped-up blocks are made of the same voice, not rescaled.
  const auto outputs = audio.outputs();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().samples.back(), static_cast<std::int16_t>(0.5F * 32767.0F));
}

TEST(DecisionFromPayload, OnlyWaitAndCommitObjectsCount) {
  const json commit = {{"type", "commit_translation_unit"}, {"unitId", 7}};
  EXPECT_EQ(BrainDecisionEngine::decision_from_payload({{"decision", commit}}), commit);
  const json wait = {{"type", "wait"}};
  for (const json& payload :
       {json{{"decision", "commit"}}, json{{"ok", true}}, json{{"decision", {{"type", "later"}}}}, json::array()}) {
    EXPECT_EQ(BrainDecisionEngine::decision_from_payload(payload)["type"], "wait") << payload.dump();
  }
  // A missing type counts as a wait and the object is kept as received.
  EXPECT_EQ(BrainDecisionEngine::decision_from_payload({{"decision", {{"type", nullptr}}}}), (json{{"type", nullptr}}));
  // Surrounding blanks pass the check; acting on a commit then needs the exact type.
  EXPECT_EQ(BrainDecisionEngine::decision_from_payload({{"decision", {{"type", " wait "}}}})["type"], " wait ");
}

}  // namespace
}  // namespace tolkaris::engine
