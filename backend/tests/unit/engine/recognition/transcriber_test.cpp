// The streaming transcriber against the recognition stand-in over loopback TLS, fed by a real
// MicStream on a scripted audio layer.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/audio/mic_stream.h"
#include "engine/recognition/deepgram_transcriber.h"
#include "recognition/recognition_tokens.h"
#include "support/local_cloud_fixture.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::engine {
namespace {

namespace asio = boost::asio;
using localcloud::ScriptStep;
using localcloud::StepAction;
using namespace std::chrono_literals;

// Registered with the local server as valid, and searched for in failures and logs to show that it
// does not leak.
constexpr const char* kToken = "rt-test-token";

// Two threads meet here: the test body feeds audio and polls, while runner executes the
// transcriber's coroutine and stores what it yields. Tests adjust settings, policy and hooks
// before start(), because that is where the transcriber is constructed from them.
class TranscriberTest : public testing::LocalCloudTest {
 protected:
  void SetUp() override {
    LocalCloudTest::SetUp();
    localcloud::register_recognition_token(local().state(), kToken);
    settings.deepgram_url = local().cloud().recognition_url();
    settings.deepgram_access_token = kToken;
    settings.source_language = "en-US";
  }

  // The order matters. Stopping the transcriber lets the snapshot loop finish and ioc.run()
  // return, so the join can complete; the transcriber is destroyed after that because the
  // coroutine uses it, and the microphone it was built on goes last. Tests that join runner
  // themselves are covered by the joinable() check.
  void TearDown() override {
    stop_feeding();
    if (transcriber) transcriber->stop();
    if (runner.joinable()) runner.join();
    transcriber.reset();
    if (mic) mic->stop();
    mic.reset();
    LocalCloudTest::TearDown();
  }

  localcloud::RecognitionServer& server() { return local().cloud().recognition(); }

  // Starts the microphone and the transcriber and collects snapshots on a runtime thread.
  void start() {
    mic = std::make_unique<MicStream>(settings, audio);
    mic->start();
    transcriber = std::make_unique<DeepgramTranscriber>(settings, *mic, ioc.get_executor(), policy, hooks);
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          // co_spawn hands an escaped exception to its completion handler, and asio::detached
          // ignores it. Catching it here is what makes a failed stream visible to the test.
          try {
            // An empty result is the normal end of the stream and leaves failure empty.
            while (auto snapshot = co_await transcriber->next_snapshot()) {
              std::lock_guard lock(mutex);
              snapshots.push_back(*snapshot);
            }
          } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            failure = e.what();
          }
          // Set last, after failure is written, so a test that has seen ended as true can read
          // failure without taking the mutex.
          ended = true;
        },
        asio::detached);
    // The coroutine is spawned before run() is called; with no work queued, run() would return at
    // once.
    runner = std::thread([this] { ioc.run(); });
  }

  // Feeds `blocks` 20 ms blocks of a quiet tone, paced at `interval`.
  void feed(int blocks, std::chrono::milliseconds interval = 2ms) {
    // The default 2 ms pause runs ten times faster than the 20 ms of audio in a block, so 60
    // blocks give 1.2 s of audio in little more than 0.12 s.
    std::vector<std::int16_t> samples(settings.chunk_frames(), 100);
    for (int i = 0; i < blocks && !stop_feed; ++i) {
      audio.feed(samples, samples.size());
      std::this_thread::sleep_for(interval);
    }
  }
  // Takes effect between blocks, so feed() may still finish its current pause. The flag is not
  // cleared again, and a later feed() in the same test would send nothing.
  void stop_feeding() { stop_feed = true; }

  bool wait_ended(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // Read once more, so that an end arriving right at the deadline still counts.
    return ended;
  }

  // Final and interim words of the newest snapshot alike; last_finals() leaves the interim ones
  // out. Both copy under the mutex because runner may be appending, and both return an empty list
  // before the first snapshot.
  std::vector<std::string> last_words() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    if (!snapshots.empty()) {
      for (const auto& t : snapshots.back()) out.push_back(t->word);
    }
    return out;
  }

  // Finals of the last snapshot with their start times.
  std::vector<std::pair<std::string, double>> last_finals() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, double>> out;
    if (!snapshots.empty()) {
      for (const auto& t : snapshots.back()) {
        if (t->is_final) out.emplace_back(t->word, t->start);
      }
    }
    return out;
  }

  // Status 101 marks a completed WebSocket upgrade, so attempts that were refused or turned away
  // are not counted as sessions.
  static std::size_t upgraded(const std::vector<localcloud::RecognitionConnection>& conns) {
    return static_cast<std::size_t>(
        std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.http_status == 101; }));
  }

  BrainRuntimeSettings settings;
  ReconnectPolicy policy;
  // Token renewals counted by the hook: a renewal given up on goes on running on the engine's
  // thread after the test body has returned, so it outlives the engine (declared before it).
  std::atomic<int> fetched{0};
  RecognitionHooks hooks;
  testing::ScriptedAudioLayer audio{{{.name = "Microphone", .inputs = 1}}, 0, std::nullopt};
  // Declared before the transcriber that receives its executor, and so destroyed after it.
  asio::io_context ioc;
  std::unique_ptr<MicStream> mic;
  std::unique_ptr<DeepgramTranscriber> transcriber;
  std::thread runner;
  std::mutex mutex;
  // Appended to by runner and read by the test body, both under mutex.
  std::vector<TranscriptSnapshot> snapshots;
  std::string failure;
  std::atomic<bool> ended{false};
  std::atomic<bool> stop_feed{false};
};

TEST_F(TranscriberTest, StreamsEveryBlockAsOneMessageAndFoldsScriptedResults) {
  server().set_script(localcloud::script_from_phrases({localcloud::timed_words("Hello there world.", 0.1, 0.2)}));
  start();
  feed(60);  // 1.2 s of audio
  // Waiting for exactly 60 messages shows that blocks are neither merged nor split on the way out.
  ASSERT_TRUE(server().wait_for(
      [](const auto& c) { return !c.empty() && c[0].binary_sizes.size() == 60 && c[0].steps_sent >= 4; }, 5s));
  // A result sent by the server still has to be received and folded, so the words are polled for
  // separately.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (last_words().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(last_words(), ::testing::ElementsAre("Hello", "there", "world."));

  const auto conn = server().connections().at(0);
  EXPECT_EQ(conn.path, "/v1/listen");
  EXPECT_EQ(conn.target.substr(conn.target.find('?') + 1),
            "model=nova-3&encoding=linear16&sample_rate=48000&channels=1&interim_results=true&smart_format=false"
            "&punctuate=true&language=en-US");
  // The recorded header holds a placeholder, so this checks the scheme and not the token's value.
  EXPECT_EQ(conn.header("Authorization"), "Bearer <redacted>");
  // 1920 bytes are 960 samples of 16 bits, which is 20 ms of mono audio at 48000 Hz.
  EXPECT_THAT(conn.binary_sizes, ::testing::Each(1920u));

  const auto stopped_at = std::chrono::steady_clock::now();
  transcriber->stop();
  ASSERT_TRUE(wait_ended(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1500ms);
  EXPECT_TRUE(failure.empty()) << failure;
  ASSERT_TRUE(server().wait_for([](const auto& c) { return c[0].ended; }, 2s));
  EXPECT_TRUE(server().connections()[0].client_closed);
  // 1000 is the WebSocket code for a normal closure: stop() says goodbye properly and does not
  // just drop the connection.
  EXPECT_EQ(server().connections()[0].close_code, 1000);
}

TEST_F(TranscriberTest, KeepAliveGoesOutEveryFiveSecondsWithoutAudio) {
  server().set_script(std::vector<ScriptStep>{});
  start();
  // Nothing is fed, so the connection stays idle. The 7 s limit leaves room beyond the 5.5 s that
  // the check below still accepts.
  ASSERT_TRUE(server().wait_for([](const auto& c) { return !c.empty() && !c[0].keepalive_at_s.empty(); }, 7s));
  const auto conn = server().connections()[0];
  EXPECT_EQ(conn.text_messages.at(0), R"({"type": "KeepAlive"})");
  EXPECT_NEAR(conn.keepalive_at_s[0], 5.0, 0.5);
  EXPECT_TRUE(conn.binary_sizes.empty());
}

TEST_F(TranscriberTest, EmptyTokenFailsBeforeAnyConnection) {
  // Has to come before start(), which builds the transcriber from these settings.
  settings.deepgram_access_token.clear();
  start();
  ASSERT_TRUE(wait_ended(2s));
  EXPECT_EQ(failure, "Speech recognition token is missing");
  // The missing token is noticed before the network is touched, so the server has recorded no
  // attempt at all.
  EXPECT_TRUE(server().connections().empty());
}

// One way for the service to end the stream. A refusal comes either from a token the server does
// not know or from a fault that answers 401 to a valid one.
struct EndCase {
  const char* name;
  std::vector<ScriptStep> script;
  std::string refuse_token;  // a token the stand-in does not know
  bool refuse_by_fault = false;
  std::string failure_part;  // empty: a normal end
};

// TranscriberTest already brings in ::testing::Test, so the parameter is added through
// WithParamInterface; TestWithParam would add a second Test base.
class TranscriberEnds : public TranscriberTest, public ::testing::WithParamInterface<EndCase> {};

// The policy keeps its defaults here, and a drop is expected to end the stream. The reconnect
// tests further down set give_up_after.
TEST_P(TranscriberEnds, StreamEndsAsTheServiceDecides) {
  const auto& c = GetParam();
  server().set_script(c.script);
  if (!c.refuse_token.empty()) settings.deepgram_access_token = c.refuse_token;
  if (c.refuse_by_fault)
    local().set_fault(
        "recognition.connect",
        localcloud::Fault{
            .delay = {}, .status = 401, .body = localcloud::FaultBody::normal, .error = "", .remaining = -1});
  start();
  // Feeding on its own thread lets the body watch for the end meanwhile. Forty blocks are 0.8 s of
  // audio, past the latest scripted step at 0.2 s.
  std::thread feeder([this] { feed(40, 5ms); });
  // Kept in a variable and asserted after the join: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  const bool done = wait_ended(5s);
  stop_feeding();
  feeder.join();
  ASSERT_TRUE(done);
  if (c.failure_part.empty()) {
    EXPECT_TRUE(failure.empty()) << failure;
  } else {
    EXPECT_THAT(failure, ::testing::HasSubstr(c.failure_part));
  }
  EXPECT_THAT(failure, ::testing::Not(::testing::HasSubstr(kToken)));
  // A refused upgrade is recorded as a connection too, so this wait holds for the 401 cases as
  // well.
  ASSERT_TRUE(server().wait_for([](const auto& conns) { return !conns.empty() && conns[0].ended; }, 3s));
}

// The two malformed messages fail differently: "<html>" is not JSON at all, while 1e999 is
// well-formed but exceeds the range of a double. A close with 1011 is a failure that names its
// code; a close with 1000 leaves failure empty.
INSTANTIATE_TEST_SUITE_P(
    Transcriber, TranscriberEnds,
    ::testing::Values(
        EndCase{"UnknownTokenIsRefused", {}, "rt-unknown", false, "HTTP 401"},
        EndCase{"RefusedUpgrade", {}, "", true, "HTTP 401"},
        EndCase{"ErrorCloseFails", {{0.2, StepAction::close_error, {}, "overloaded", 1011}}, "", false, "1011"},
        EndCase{"NonJsonFails", {{0.1, StepAction::send_text, {}, "<html>", 0}}, "", false, "parse error"},
        EndCase{"NumberTooLargeFails",
                {{0.1, StepAction::send_text, {}, R"({"type":"Results","start":1e999})", 0}},
                "",
                false,
                "number overflow"},
        EndCase{"NormalCloseEndsQuietly", {{0.1, StepAction::close_normal, {}, "", 1000}}, "", false, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TranscriberTest, StopAgainstASilentServiceIsBounded) {
  // Silent from the very start, so stop() cannot count on the server answering its close.
  server().set_script(std::vector<ScriptStep>{{0.0, StepAction::go_silent, {}, "", 0}});
  start();
  ASSERT_TRUE(server().wait_for([](const auto& c) { return !c.empty() && c[0].http_status == 101; }, 5s));
  std::thread feeder([this] { feed(20); });
  // Gives the feeder time to get audio moving, so that the stop falls on a connection in use.
  std::this_thread::sleep_for(200ms);
  const auto stopped_at = std::chrono::steady_clock::now();
  transcriber->stop();
  ASSERT_TRUE(wait_ended(3s));
  stop_feeding();
  feeder.join();
  // Nothing of the connection (timers included) keeps the runtime's executor busy past the bound.
  runner.join();
  // Measured after the join, so the bound covers the executor running out of work as well as the
  // end of the snapshots.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2500ms);
  EXPECT_TRUE(failure.empty()) << failure;
}

// With cause left empty, the log check further down matches just the fixed start of the drop line.
struct DropCase {
  const char* name;
  ScriptStep drop;
  const char* cause = "";  // what the drop line names, when it matters
};

class TranscriberReconnects : public TranscriberTest, public ::testing::WithParamInterface<DropCase> {};

// A drop in the middle of a phrase: the next connection hears the unconfirmed audio again and the
// audio captured meanwhile, and its words continue the same clock.
TEST_P(TranscriberReconnects, DropMidPhraseRecoversWithoutLosingAudio) {
  // The silence timeout is what reveals the Silent case, where the server neither closes nor
  // resets. At 1 s it fits well within the 8 s allowed for the second connection.
  policy.give_up_after = 10s;
  policy.silence_timeout = 1s;
  std::vector<bool> states;
  // Collects the order of the notifications; the list is read after the stream has ended.
  hooks.on_reconnecting = [&](bool on) { states.push_back(on); };
  const auto hello = localcloud::timed_words("Hello there.", 0.2, 0.2);
  auto first = localcloud::phrase_steps(hello, 0.1);
  // An interim word, unconfirmed when the connection drops, so its audio from 0.7 s on has to be
  // sent again.
  first.push_back({0.9, StepAction::send_json,
                   localcloud::results_message(localcloud::timed_words("Good", 0.7, 0.2), false, false), "", 0});
  first.push_back(GetParam().drop);
  // Scripts are handed out in order of connection. The second one's times count from its own first
  // sample, so its word at 0.2 s lies later on the capture clock.
  server().queue_scripts({localcloud::RecognitionScript{first, 0.0, {}},
                          localcloud::script_from_phrases({localcloud::timed_words("Good morning.", 0.2, 0.2)}, 0.1)});
  ::testing::internal::CaptureStdout();
  start();
  // The first connection's final words arrive before the audio that makes it drop: a reset would
  // otherwise discard them in flight, and their audio would rightly be heard again.
  feed(45);
  const auto final_deadline = std::chrono::steady_clock::now() + 5s;
  while (last_finals().size() < 2 && std::chrono::steady_clock::now() < final_deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(last_finals().size(), 2U);
  // 45 + 5 blocks of 20 ms make exactly the 1.0 s at which the drop step is due; the first 45 stop
  // short of it at 0.9 s.
  feed(5);  // 1.0 s: the first connection drops once it has all of it
  // The next 60 blocks wait for the second upgrade, so they cannot have gone to the first
  // connection.
  ASSERT_TRUE(server().wait_for([](const auto& c) { return upgraded(c) == 2; }, 8s)) << GetParam().name;
  feed(60);
  // The first connection's final words end at 0.58 s: the 20 ms blocks from there to 1.0 s go again.
  const double confirmed = hello.back().end;
  // (1.0 - 0.58) / 0.02 is 21 blocks. Rounding matters because the floating-point quotient may
  // fall just below 21, and truncation would then give 20.
  const std::size_t replayed = static_cast<std::size_t>(std::lround((1.0 - confirmed) / 0.02));
  // At least this many while waiting; the exact count, 21 + 60 = 81, is checked after the stop,
  // where a block sent twice would show.
  ASSERT_TRUE(server().wait_for(
      [&](const auto& c) { return upgraded(c) == 2 && c.back().binary_sizes.size() >= replayed + 60; }, 5s));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (last_finals().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  transcriber->stop();
  ASSERT_TRUE(wait_ended(3s));
  const std::string out = ::testing::internal::GetCapturedStdout();

  const auto finals = last_finals();
  ASSERT_EQ(finals.size(), 4U) << out;
  // Entries 0 and 1 are the first connection's "Hello" and "there.", which outlive the drop.
  EXPECT_EQ(finals[2].first, "Good");
  EXPECT_EQ(finals[3].first, "morning.");
  // The second connection starts where the first one's final words end.
  EXPECT_NEAR(finals[2].second, confirmed + 0.2, 1e-6);
  EXPECT_TRUE(failure.empty()) << failure;
  const auto conns = server().connections();
  // The unconfirmed audio again, then the 60 blocks fed after the drop: nothing lost, nothing twice.
  EXPECT_EQ(conns.back().binary_sizes.size(), replayed + 60);
  // One outage gives one pair of notifications: on at the drop, off once reconnected.
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  EXPECT_THAT(out, ::testing::HasSubstr(std::string("BRAIN DEEPGRAM DROP cause=") + GetParam().cause));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN DEEPGRAM RECONNECTED attempt=1"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(kToken)));
}

// The drops differ in what the client sees: a close frame with either code, a broken connection,
// no sign at all, or a message one byte over the limit. A normal close counts as a drop here too.
INSTANTIATE_TEST_SUITE_P(
    Transcriber, TranscriberReconnects,
    ::testing::Values(
        DropCase{"ErrorClose", {1.0, StepAction::close_error, {}, "restarting", 1011}},
        DropCase{"NormalClose", {1.0, StepAction::close_normal, {}, "", 1000}},
        DropCase{"Reset", {1.0, StepAction::reset, {}, "", 0}},
        DropCase{"Silent", {1.0, StepAction::go_silent, {}, "", 0}},
        // Held whole, a message this size would cost its size again in memory.
        DropCase{"OversizedMessage",
                 {1.0, StepAction::send_text, {}, std::string(DeepgramTranscriber::MAX_MESSAGE_BYTES + 1, 'x'), 0},
                 "recognition message larger than 1048576 bytes"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TranscriberTest, ServiceThatStaysAwayFailsTheStreamAfterTheBound) {
  policy.give_up_after = 1500ms;
  // The server stays away for 60 s, far longer than the 1.5 s bound, so no retry can succeed.
  server().set_script(std::vector<ScriptStep>{{0.2, StepAction::close_error, {}, "down", 1011, 60.0}});
  ::testing::internal::CaptureStdout();
  start();
  feed(20);
  ASSERT_TRUE(server().wait_for([](const auto& c) { return !c.empty() && c[0].ended; }, 5s));
  // Read once the test has noticed the end, a little after the drop itself. The measured time can
  // therefore come out below 1.5 s, which is why the lower limit is 1.3 s.
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_ended(5s));
  const auto took = std::chrono::steady_clock::now() - dropped;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(took, 1300ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(failure.empty());
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN DEEPGRAM RECONNECT GIVE UP"));
  const auto conns = server().connections();
  // At least two refused attempts show that the client kept retrying within the bound.
  EXPECT_GE(std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.turned_away; }), 2);
}

TEST_F(TranscriberTest, BufferWhileAwayKeepsTheNewestAudioAndSaysWhatItDrops) {
  policy.give_up_after = 10s;
  // One second holds 50 blocks of 20 ms.
  policy.buffer_limit = 1s;
  server().queue_scripts(
      {localcloud::RecognitionScript{{{0.2, StepAction::close_error, {}, "down", 1011, 1.0}}, 0.0, {}},
       localcloud::script_from_phrases({localcloud::timed_words("Back.", 0.1, 0.2)}, 0.1)});
  ::testing::internal::CaptureStdout();
  start();
  // Ten blocks are the 0.2 s that trigger the scripted close.
  feed(10);
  // A turned-away attempt proves that the client has noticed the drop, so all the audio fed next
  // is captured while away.
  ASSERT_TRUE(server().wait_for(
      [](const auto& c) { return std::any_of(c.begin(), c.end(), [](const auto& r) { return r.turned_away; }); }, 5s));
  feed(100);  // 2 s while away: the older half cannot be kept
  ASSERT_TRUE(
      server().wait_for([](const auto& c) { return upgraded(c) == 2 && c.back().binary_sizes.size() >= 50; }, 5s));
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (last_finals().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  transcriber->stop();
  ASSERT_TRUE(wait_ended(3s));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Exactly the newest 50. The 10 blocks sent before the drop are not repeated, since the lost
  // second lies between them and the kept audio.
  EXPECT_EQ(server().connections().back().binary_sizes.size(), 50U);
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN DEEPGRAM BUFFER FULL dropped_s="));
  // The kept second starts 1.2 s into the capture (0.2 s sent, 1 s dropped): the clock says so.
  const auto finals = last_finals();
  ASSERT_EQ(finals.size(), 1U) << out;
  // 0.2 s sent + 1.0 s dropped + 0.1 s into the new connection = 1.3 s on the capture clock.
  EXPECT_NEAR(finals[0].second, 1.3, 1e-6);
}

TEST_F(TranscriberTest, StopDuringAReconnectWaitIsBounded) {
  // Far beyond the waits below, so the end has to come from stop() and not from giving up.
  policy.give_up_after = 30s;
  server().set_script(std::vector<ScriptStep>{{0.2, StepAction::close_error, {}, "down", 1011, 60.0}});
  ::testing::internal::CaptureStdout();
  start();
  feed(20);
  ASSERT_TRUE(server().wait_for(
      [](const auto& c) { return std::count_if(c.begin(), c.end(), [](const auto& r) { return r.turned_away; }) >= 2; },
      5s));
  const auto stopped_at = std::chrono::steady_clock::now();
  transcriber->stop();
  ASSERT_TRUE(wait_ended(2s));
  // Returns once the executor has no work left, so a retry timer still pending would hold it up
  // and break the bound below.
  runner.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1500ms);
  // Stopping during an outage is a normal end, although the service was unreachable at the time.
  EXPECT_TRUE(failure.empty()) << failure;
}

struct TokenCase {
  const char* name;
  int refusals;  // upgrades refused with 401 after the drop; -1: all of them
  bool recovers;
};

class TranscriberTokens : public TranscriberTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TranscriberTokens, RefusedTokenIsReplacedOnceByAFreshOne) {
  policy.give_up_after = 10s;
  // The server knows this token, so any refusal after the renewal comes from the fault set below.
  localcloud::register_recognition_token(local().state(), "rt-fresh");
  hooks.fresh_token = [&] {
    ++fetched;
    return std::string("rt-fresh");
  };
  server().queue_scripts(
      {localcloud::RecognitionScript{{{0.2, StepAction::close_error, {}, "expired", 1011}}, 0.0, {}}});
  server().set_script(std::vector<ScriptStep>{});
  start();
  // The first upgrade must be through before the fault is set, or the fault would refuse that one
  // instead.
  ASSERT_TRUE(server().wait_for([](const auto& c) { return upgraded(c) == 1; }, 5s));
  local().set_fault("recognition.connect", localcloud::Fault{.delay = {},
                                                             .status = 401,
                                                             .body = localcloud::FaultBody::normal,
                                                             .error = "",
                                                             .remaining = GetParam().refusals});
  ::testing::internal::CaptureStdout();
  const auto dropped = std::chrono::steady_clock::now();
  // Fed after the fault is in place: the 0.4 s of audio passes the 0.2 s close step, and the
  // reconnect then meets the 401.
  feed(20);
  if (GetParam().recovers) {
    EXPECT_TRUE(server().wait_for([](const auto& c) { return upgraded(c) == 2; }, 5s));
    EXPECT_FALSE(ended);
  } else {
    ASSERT_TRUE(wait_ended(5s));
    // A fresh token refused as well ends the stream at once, long before the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 3s);
    EXPECT_THAT(failure, ::testing::HasSubstr("HTTP 401"));
  }
  transcriber->stop();
  ASSERT_TRUE(wait_ended(3s));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // One renewal in both cases: with one refusal the fresh token gets in, and with endless refusals
  // it is turned down without another being fetched.
  EXPECT_EQ(fetched.load(), 1);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("rt-fresh")));
}

TEST_F(TranscriberTest, TokenRenewalThatFailsIsAskedAgainUntilTheBound) {
  policy.give_up_after = 2s;
  // A renewal that throws yields no token to try, so unlike a refused fresh token it does not end
  // the stream at once.
  hooks.fresh_token = [&]() -> std::string {
    ++fetched;
    throw std::runtime_error("Speech recognition token is unavailable");
  };
  server().queue_scripts(
      {localcloud::RecognitionScript{{{0.2, StepAction::close_error, {}, "expired", 1011}}, 0.0, {}}});
  start();
  ASSERT_TRUE(server().wait_for([](const auto& c) { return upgraded(c) == 1; }, 5s));
  local().set_fault(
      "recognition.connect",
      localcloud::Fault{
          .delay = {}, .status = 401, .body = localcloud::FaultBody::normal, .error = "", .remaining = -1});
  ::testing::internal::CaptureStdout();
  feed(20);
  ASSERT_TRUE(wait_ended(6s));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The hosted service may share the outage: every refusal asks it again, until the bound.
  EXPECT_GE(fetched.load(), 2);
  EXPECT_THAT(out,
              ::testing::HasSubstr("BRAIN DEEPGRAM TOKEN RENEW FAILED error=Speech recognition token is unavailable"));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN DEEPGRAM RECONNECT GIVE UP"));
  // The stream reports the service's refusal; the renewal's own error appears in the log.
  EXPECT_THAT(failure, ::testing::HasSubstr("HTTP 401"));
}

INSTANTIATE_TEST_SUITE_P(Transcriber, TranscriberTokens,
                         ::testing::Values(TokenCase{"RefusedOnce", 1, true}, TokenCase{"RefusedAgain", -1, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tolkaris::engine
