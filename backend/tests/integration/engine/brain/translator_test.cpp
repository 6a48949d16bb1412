// The whole live pipeline on the headless audio rig: spoken audio into the microphone, the
// recognition and hosted brain stand-ins over loopback TLS, translated speech out of the headphones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "engine/audio/brain_tts_player.h"
#include "engine/audio/shared_audio_layer.h"
#include "engine/brain/brain_only_translator.h"
#include "hosted/speech_synth.h"
#include "recognition/recognition_tokens.h"
#include "support/audio_rig.h"
#include "support/eventually.h"
#include "support/heard_audio.h"
#include "support/local_cloud_fixture.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::engine {
namespace {

using localcloud::ScriptStep;
using localcloud::StepAction;
using testing::AudioRig;
using testing::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRecognitionToken = "rt-pipeline";

// The translated speech of each phrase as the headphones should play it, in commit order.
std::vector<std::vector<std::int16_t>> speech_of(const std::vector<std::string>& phrases) {
  std::vector<std::vector<std::int16_t>> out;
  for (const auto& p : phrases) {
    // The expected samples go through the player's own output preparation, so they can be compared
    // directly with what the headphones record. The "[de] " prefix is the one the translated log
    // lines carry, and the 2 is the channel count that the recorders and heard_in_order are given
    // as well.
    out.push_back(BrainTTSPlayer::prepare_output_samples(localcloud::synthesize_speech("[de] " + p), 2));
  }
  return out;
}

// Each test gets its own fixture, so the local cloud, its request counts and the log start afresh,
// while the audio rig and the audio layer are shared by the tests. A test first adjusts `settings`
// and the recognition script or faults, then builds a translator, starts it, stops it and ends
// with expect_released.
class TranslatorTest : public ::testing::Test {
 protected:
  // The rig has to be up before SetUp looks up its microphone and headphones by name in the audio
  // layer.
  static void SetUpTestSuite() { AudioRig::shared(); }

  void SetUp() override {
    layer = &shared_audio_layer();
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without an
    // audio layer.
    ASSERT_TRUE(layer->available()) << layer->init_error();
    settings = local.session_settings("de", kRecognitionToken);
    // The devices are looked up by name for each test, so no test relies on a fixed device number.
    settings.input_device_id = AudioRig::device_index(*layer, AudioRig::kMicrophoneName);
    settings.output_device_id = AudioRig::device_index(*layer, "Headphones");
  }

  // Changes to `settings` must be made before this call. The log callback captures the fixture, so
  // the translator must not outlive it; the tests keep it in a local variable.
  std::unique_ptr<BrainOnlyTranslator> make() {
    return std::make_unique<BrainOnlyTranslator>(settings, *layer,
                                                 [this](const std::string& type, const std::string& text) {
      // Lines arrive from the translator's side while the test thread polls log_lines(), so both
      // take the same lock.
      std::lock_guard lock(log_mutex);
      log.push_back(type + ": " + text);
    });
  }

  // Returns a copy made under the lock, so a caller can compare or print it while further lines
  // arrive.
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  std::size_t requests(const std::string& endpoint) { return local.brain_requests(endpoint).size(); }

  // What a stopped translator must have released: the hosted session, the capture stream and its thread.
  void expect_released(BrainOnlyTranslator& t, bool session_opened) {
    EXPECT_TRUE(t.runtime_finished());
    // The count is exact in both directions: a session that was opened is finalized once and not
    // again by a later stop, and one that was never opened gets no finalize call.
    EXPECT_EQ(requests("brain.finalize"), session_opened ? 1U : 0U);
    // The count is taken on the shared rig, not on this translator, and is polled because the
    // stream may take a moment to disappear there.
    EXPECT_TRUE(eventually([] { return AudioRig::shared().recording_streams() == 0; }, 3s))
        << "the microphone stream is still open";
  }

  testing::LocalCloudInstance local;
  // Not owned: it points at the shared layer, which the tests go on using one after the other.
  AudioLayer* layer = nullptr;
  BrainRuntimeSettings settings;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(TranslatorTest, SpokenPhrasesAreTranslatedLoggedAndHeardInCommitOrderWithoutOverlap) {
  const std::vector<std::string> phrases = {"Good morning everyone.", "Thank you.", "See you soon."};
  std::vector<std::vector<localcloud::ScriptWord>> timed;
  // `at` is the start of the next phrase in seconds. Each phrase begins 0.3 s after the last word
  // of the one before has ended, so the scripted phrases never overlap on the audio clock.
  double at = 0.3;
  for (const auto& p : phrases) {
    timed.push_back(localcloud::timed_words(p, at, 0.25));
    at = timed.back().back().end + 0.3;
  }
  local.cloud().recognition().set_script(localcloud::script_from_phrases(timed, 0.2));
  // The heard speech is compared sample for sample with the synthesised one: on a slow machine the
  // session could fall past the catch-up target, and sped-up speech would no longer match.
  settings.catch_up_max_rate = 1.0;

  // The recognised text comes from the script above, not from this recording, which only supplies
  // spoken audio for the microphone. The two carry the same sentences.
  const auto wav = AudioRig::shared().dir() / "pipeline.wav";
  ASSERT_EQ(
      std::system(("espeak-ng -w '" + wav.string() + "' 'Good morning everyone. Thank you. See you soon.'").c_str()),
      0);
  // Recording begins before the translator starts, so the beginning of the first translated phrase
  // cannot be missed.
  AudioRig::Recorder recorder(AudioRig::shared(), "headphones", 24000, 2);

  ::testing::internal::CaptureStdout();
  auto translator = make();
  translator->start();
  EXPECT_TRUE(translator->ready());
  auto feed = AudioRig::shared().start_microphone_feed(wav);
  // Three phrases give six lines, one "spoken" and one "translated" for each.
  ASSERT_TRUE(eventually([&] { return log_lines().size() == 6; }, 30s)) << ::testing::PrintToString(log_lines());
  // The last unit's speech has played once the headphones have carried all of it.
  ASSERT_TRUE(eventually([&] { return requests("brain.tts") == 3; }, 10s));
  const auto speech = speech_of(phrases);
  // heard_in_order gives an empty text once all phrases are found in order, and otherwise a
  // description for the failure message. Here it runs on the recording so far, to wait for
  // playback to end before stop() could cut it off; the check after the stop covers the complete
  // recording.
  EXPECT_TRUE(eventually([&] { return testing::heard_in_order(recorder.so_far(), speech, 2).empty(); }, 20s));
  translator->raise_if_failed();
  translator->stop();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_THAT(log_lines(),
              ::testing::ElementsAre("spoken: Good morning everyone.", "translated: [de] Good morning everyone.",
                                     "spoken: Thank you.", "translated: [de] Thank you.", "spoken: See you soon.",
                                     "translated: [de] See you soon."));
  const auto events = local.brain_requests("brain.event");
  // A fatal check, because front() below must not be called on an empty list.
  ASSERT_FALSE(events.empty());
  const auto& first = events.front()["body"];
  // The id ends in the number of the event, so the first one must end in 1: "brt-25-1" would
  // match, "brt-25-2" would not.
  EXPECT_TRUE(std::regex_match(first["eventId"].get<std::string>(), std::regex(R"(brt-\d+-1)")));
  EXPECT_EQ(first["mode"], "listen");
  EXPECT_EQ(first["localDecision"], "wait");
  EXPECT_TRUE(first["words"][0].contains("start"));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN DEEPGRAM CONNECT START sample_rate=48000"));
  EXPECT_THAT(out, ::testing::HasSubstr("PERF brain_runtime.translate_done"));

  // Each unit's speech is heard whole, in commit order, one after the other (gaps of silence aside).
  EXPECT_EQ(testing::heard_in_order(recorder.finish(), speech, 2), "");
  expect_released(*translator, true);
}

TEST_F(TranslatorTest, RecognitionThatStaysAwayFailsTheSessionAfterTheBoundWithEverythingReleased) {
  settings.recognition_give_up_s = 1.5;
  local.cloud().recognition().set_script(
      std::vector<ScriptStep>{{0.3, StepAction::close_error, {}, "overloaded", 1011, 60.0}});
  ::testing::internal::CaptureStdout();
  auto translator = make();
  translator->start();
  ASSERT_TRUE(local.cloud().recognition().wait_for([](const auto& c) { return !c.empty() && c[0].ended; }, 10s));
  // The clock is read only after the drop has been noticed, so the time measured from here can
  // come out a little shorter than the 1.5 s bound. The check for 1400 ms below leaves 100 ms for
  // that.
  const auto dropped = Clock::now();
  std::string failure;
  ASSERT_TRUE(eventually(
      [&] {
    // raise_if_failed() returns quietly while the session is healthy, so the poll goes on until it
    // throws, and the message is kept for the comparisons below.
    try {
      translator->raise_if_failed();
      return false;
    } catch (const std::runtime_error& e) {
      failure = e.what();
      return true;
    }
      },
      10s));
  EXPECT_GE(Clock::now() - dropped, 1400ms);
  EXPECT_FALSE(failure.empty());
  EXPECT_FALSE(translator->ready());
  EXPECT_EQ(translator->error(), failure);
  // The failure stays recorded: raising it once does not clear it, and a second call throws again.
  EXPECT_THROW(translator->raise_if_failed(), std::runtime_error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      out, ::testing::HasSubstr("BRAIN DEEPGRAM DROP cause=recognition connection closed with code 1011: overloaded"));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN RUNTIME ERROR: " + failure));
  // The hosted session was closed and the devices released before the failure was recorded.
  expect_released(*translator, true);
  // Stopping a session that has already failed must not finalize the hosted session a second time.
  translator->stop();
  EXPECT_EQ(requests("brain.finalize"), 1U);
}

struct DropCase {
  const char* name;
  ScriptStep drop;
};

class TranslatorRecognitionDrop : public TranslatorTest, public ::testing::WithParamInterface<DropCase> {};

// The recognition connection drops in the middle of the second phrase; the session goes on over a
// new connection with the same hosted session, the same devices and one audio clock.
TEST_P(TranslatorRecognitionDrop, SessionOutlivesTheDropAndTranslatesEveryPhraseOnceInOrder) {
  // In the Silent case the connection is not closed, so the session can only tell from the missing
  // messages that it is gone. The short limit keeps that case well inside the 40 s wait below.
  settings.recognition_silence_s = 1.0;
  const auto first = localcloud::timed_words("Good morning everyone.", 0.3, 0.25);
  // The first connection delivers the whole first phrase, then at 1.6 s an unfinished result with
  // just "Thank", and drops at 1.7 s. That half phrase must not appear in the log as a unit of its
  // own.
  auto steps = localcloud::phrase_steps(first, 0.2);
  steps.push_back({1.6, StepAction::send_json,
                   localcloud::results_message(localcloud::timed_words("Thank", 1.35, 0.25), false, false), "", 0});
  steps.push_back(GetParam().drop);
  // Word times start again at 0.3 on the second connection, although the session has been running
  // for longer. The audioClock check below shows that the session still reports one clock that
  // does not go back.
  const auto second = localcloud::timed_words("Thank you.", 0.3, 0.25);
  const auto third = localcloud::timed_words("See you soon.", second.back().end + 0.3, 0.25);
  local.cloud().recognition().queue_scripts(
      {localcloud::RecognitionScript{steps, 0.0, {}}, localcloud::script_from_phrases({second, third}, 0.2)});
  // Atomic because the hook may be called on a thread other than the one that reads the count.
  std::atomic<int> reconnecting_calls{0};
  TranslatorHooks hooks;
  hooks.on_reconnecting = [&](bool) { ++reconnecting_calls; };
  ::testing::internal::CaptureStdout();
  auto translator = std::make_unique<BrainOnlyTranslator>(
      settings, *layer,
      [this](const std::string& type, const std::string& text) {
    std::lock_guard lock(log_mutex);
    log.push_back(type + ": " + text);
      },
      hooks);
  translator->start();
  // The wait accepts more than six lines, so a duplicate does not hold it up but is reported by
  // the exact comparison below. The result is only asserted after the stop, when the captured
  // output can be added to the message.
  const bool all = eventually([&] { return log_lines().size() >= 6; }, 40s);
  translator->raise_if_failed();
  std::this_thread::sleep_for(300ms);  // room for a late duplicate to show
  translator->stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all) << GetParam().name << "\n" << ::testing::PrintToString(log_lines()) << out;

  EXPECT_THAT(log_lines(),
              ::testing::ElementsAre("spoken: Good morning everyone.", "translated: [de] Good morning everyone.",
                                     "spoken: Thank you.", "translated: [de] Thank you.", "spoken: See you soon.",
                                     "translated: [de] See you soon."));
  EXPECT_EQ(requests("brain.start"), 1U);
  EXPECT_EQ(requests("brain.finalize"), 1U);
  // One drop gives two calls of the hook; its argument is not looked at here.
  EXPECT_EQ(reconnecting_calls.load(), 2);
  double clock = 0.0;
  for (const auto& e : local.brain_requests("brain.event")) {
    // Equal values are allowed, since two events may be sent at the same clock position; only a
    // step backwards fails.
    const double at = e["body"]["audioClock"].get<double>();
    EXPECT_GE(at, clock) << "audioClock went back";
    clock = at;
  }
  const auto conns = local.cloud().recognition().connections();
  // Status 101 is a completed WebSocket upgrade. Counting only those leaves out refused attempts:
  // one connection before the drop and one after it.
  EXPECT_EQ(std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.http_status == 101; }), 2);
  expect_released(*translator, true);
}

INSTANTIATE_TEST_SUITE_P(Translator, TranslatorRecognitionDrop,
                         ::testing::Values(DropCase{"ErrorClose",
                                                    {1.7, StepAction::close_error, {}, "restarting", 1011}},
                                           DropCase{"NormalClose", {1.7, StepAction::close_normal, {}, "", 1000}},
                                           DropCase{"Reset", {1.7, StepAction::reset, {}, "", 0}},
                                           DropCase{"Silent", {1.7, StepAction::go_silent, {}, "", 0}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TranslatorTest, StopDuringARecognitionReconnectWaitIsBounded) {
  local.cloud().recognition().set_script(
      std::vector<ScriptStep>{{0.3, StepAction::close_error, {}, "down", 1011, 60.0}});
  ::testing::internal::CaptureStdout();
  auto translator = make();
  translator->start();
  // Two refused attempts show that the session is already in its round of retries when the stop
  // arrives.
  ASSERT_TRUE(local.cloud().recognition().wait_for(
      [](const auto& c) { return std::count_if(c.begin(), c.end(), [](const auto& r) { return r.turned_away; }) >= 2; },
      10s));
  EXPECT_NO_THROW(translator->raise_if_failed());
  const auto t0 = Clock::now();
  translator->stop();
  const auto took = Clock::now() - t0;
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 1500ms);
  // Being stopped while reconnecting is a normal end and must not be recorded as an error.
  EXPECT_FALSE(translator->error().has_value());
  expect_released(*translator, true);
}

TEST_F(TranslatorTest, EachUnitsDelayRunsFromItsLastWordToItsFirstSampleWritten) {
  const auto words = localcloud::timed_words("Thank you.", 0.4, 0.25);
  constexpr double kFinalLag = 0.3;
  local.cloud().recognition().set_script(localcloud::script_from_phrases({words}, kFinalLag));
  std::mutex m;
  std::vector<std::pair<double, Clock::time_point>> delays;
  TranslatorHooks hooks;
  // Keeps the time of the call beside the reported delay; the upper bound below is worked out from
  // it.
  hooks.on_latency = [&](const std::string&, double ms) {
    std::lock_guard lock(m);
    delays.emplace_back(ms, Clock::now());
  };
  AudioRig::Recorder recorder(AudioRig::shared(), "headphones", 24000, 2);
  ::testing::internal::CaptureStdout();
  auto translator = std::make_unique<BrainOnlyTranslator>(settings, *layer, TranslationLogCallback{}, hooks);
  translator->start();
  ASSERT_TRUE(eventually(
      [&] {
    std::lock_guard lock(m);
    return !delays.empty();
      },
      20s));
  translator->stop();
  ::testing::internal::GetCapturedStdout();
  const auto conn = local.cloud().recognition().connections().at(0);
  ASSERT_FALSE(conn.steps_sent_at.empty());
  // The final result left the stand-in once the audio `kFinalLag` past the last word had arrived,
  // so the last word was captured about that long before it; the margins cover the way to the
  // stand-in and the pacing of the capture queue.
  const auto final_sent = conn.steps_sent_at.back();
  const auto [ms, seen] = delays.front();
  // With a lag of 0.3 s the lower bound is 300 - 150 = 150 ms. The upper bound adds the time from
  // the final result to the hook: if that took 400 ms, it is 400 + 300 + 250 = 950 ms.
  const double lower = kFinalLag * 1000.0 - 150.0;
  const double upper =
      std::chrono::duration<double, std::milli>(seen - final_sent).count() + kFinalLag * 1000.0 + 250.0;
  EXPECT_GE(ms, lower);
  EXPECT_LE(ms, upper);
  std::printf("delay %.0f ms (bounds %.0f..%.0f)\n", ms, lower, upper);
}

TEST_F(TranslatorTest, EmptyRecognitionTokenStartsAndThenFailsTheSession) {
  settings.deepgram_access_token.clear();
  ::testing::internal::CaptureStdout();
  auto translator = make();
  // The missing token does not make start() throw. It shows up shortly afterwards as a session
  // error, which is why error() is polled.
  EXPECT_NO_THROW(translator->start());
  ASSERT_TRUE(eventually([&] { return translator->error().has_value(); }, 5s));
  EXPECT_EQ(*translator->error(), "Speech recognition token is missing");
  EXPECT_THROW(translator->raise_if_failed(), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  // The hosted session had been opened by then, so it must have been finalized despite the
  // failure.
  expect_released(*translator, true);
}

TEST_F(TranslatorTest, StopBeforeStartMakesNoHostedCall) {
  auto translator = make();
  const auto t0 = Clock::now();
  translator->stop();
  translator->stop();
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_EQ(requests("brain.start"), 0U);
  expect_released(*translator, false);
  // A stop is final: a translator stopped before its start refuses to start later, and does so
  // before any hosted call, as the next check shows.
  EXPECT_THROW(translator->start(), std::runtime_error);
  EXPECT_EQ(requests("brain.start"), 0U);
}

TEST_F(TranslatorTest, StopDuringStartReleasesTheSessionItOpened) {
  // The answer to brain.start is held back for 400 ms and the stop comes after about 150 ms, while
  // that call is still under way. start() then throws, but the session it opened must still be
  // finalized.
  local.set_fault("brain.start",
                  localcloud::Fault{
                      .delay = 400ms, .status = 0, .body = localcloud::FaultBody::normal, .error = "", .remaining = 1});
  ::testing::internal::CaptureStdout();
  auto translator = make();
  auto starting = std::async(std::launch::async, [&] { translator->start(); });
  std::this_thread::sleep_for(150ms);
  translator->stop();
  EXPECT_THROW(starting.get(), std::runtime_error);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(requests("brain.start"), 1U);
  expect_released(*translator, true);
}

TEST_F(TranslatorTest, StopRacingStartNeverLeavesStartWaitingOutItsBound) {
  ::testing::internal::CaptureStdout();
  // The stop lands at a range of points of the start: before, during and after the session opens.
  for (int offset_ms = 0; offset_ms <= 60; offset_ms += 10) {
    auto translator = std::make_unique<BrainOnlyTranslator>(settings, *layer);
    auto starting = std::async(std::launch::async, [&] {
      try {
        translator->start();
      } catch (const std::runtime_error&) {
        // A start that the stop overtook fails; only its duration matters here.
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
    translator->stop();
    // A start that waited out its full READY_WAIT would miss this limit by a second, so a stop
    // that fails to wake it is noticed at whichever offset it happens.
    EXPECT_EQ(starting.wait_for(BrainOnlyTranslator::READY_WAIT - 1s), std::future_status::ready)
        << "stop " << offset_ms << " ms into the start";
    // The lambda uses `translator` by reference, so the round may not end before start() has
    // returned.
    starting.wait();
  }
  ::testing::internal::GetCapturedStdout();
}

// A translation the service sits on is cancelled by the stop: the runtime thread, which joins the
// calls' threads before it ends, is over within the stop's own wait, long before the service answers.
TEST_F(TranslatorTest, StopDuringAHangingTranslationEndsEveryThreadWithinTheStopsWait) {
  local.cloud().recognition().set_script(
      localcloud::script_from_phrases({localcloud::timed_words("Thank you.", 0.2, 0.2)}));
  local.set_fault(
      "brain.translate",
      localcloud::Fault{.delay = 8s, .status = 0, .body = localcloud::FaultBody::normal, .error = "", .remaining = 1});
  ::testing::internal::CaptureStdout();
  auto translator = std::make_unique<BrainOnlyTranslator>(settings, *layer);
  translator->start();
  // Once the request has been recorded the call is under way, and its answer is still almost 8 s
  // off.
  ASSERT_TRUE(eventually([&] { return requests("brain.translate") == 1; }, 15s));
  const auto asked = Clock::now();
  translator->stop();
  // stop() waits for a limited time only, so its return alone does not prove that the thread has
  // ended.
  EXPECT_TRUE(translator->runtime_finished()) << "the runtime thread still waited for the translation";
  // Destruction is part of the measured time, so a wait moved from stop() into the destructor
  // would be noticed too.
  translator.reset();
  const auto took = Clock::now() - asked;
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(took, BrainOnlyTranslator::JOIN_WAIT);
  EXPECT_EQ(requests("brain.finalize"), 1U);
}

TEST_F(TranslatorTest, StopMidUtteranceEndsPlaybackAndEveryThreadWithinItsBound) {
  const std::string long_phrase = "This is a rather long sentence that takes a while to speak.";
  local.cloud().recognition().set_script(
      localcloud::script_from_phrases({localcloud::timed_words(long_phrase, 0.2, 0.1)}));
  ::testing::internal::CaptureStdout();
  auto translator = make();
  translator->start();
  ASSERT_TRUE(eventually([&] { return requests("brain.tts") == 1; }, 15s));
  // Gives the speech time to be fetched and to begin playing, so that the stop lands in the middle
  // of the utterance.
  std::this_thread::sleep_for(500ms);
  const auto t0 = Clock::now();
  translator->stop();
  const auto took = Clock::now() - t0;
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(took, 3500ms);
  expect_released(*translator, true);
  // A second stop only waits for the (ended) runtime thread.
  translator->stop();
  EXPECT_EQ(requests("brain.finalize"), 1U);
}

TEST_F(TranslatorTest, MicrophoneThatCannotOpenFailsStartAndKeepsTheSessionUntilStop) {
  testing::ScriptedAudioLayer broken({{.name = "Microphone",
                                       .inputs = 1,
                                       .outputs = 0,
                                       .default_rate = 48000.0,
                                       .input_rates = {},
                                       .fails_open = true},
                                      {.name = "Headphones", .outputs = 2}},
                                     0, 1);
  // The device numbers from SetUp belong to the real audio layer and mean nothing in the scripted
  // one, so they are cleared and its default devices apply.
  settings.input_device_id.reset();
  settings.output_device_id.reset();
  ::testing::internal::CaptureStdout();
  BrainOnlyTranslator translator(settings, broken);
  try {
    translator.start();
    // Not fatal, so that the stop and the checks below still run if start() unexpectedly succeeds.
    ADD_FAILURE() << "start() succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), MIC_OPEN_FAILED);
  }
  // The failed start leaves the hosted session open; it is the caller's stop() that finalizes it,
  // so stop() is needed after a start that threw.
  EXPECT_EQ(requests("brain.finalize"), 0U);
  translator.stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(requests("brain.finalize"), 1U);
  EXPECT_TRUE(translator.runtime_finished());
}

}  // namespace
}  // namespace tolkaris::engine
