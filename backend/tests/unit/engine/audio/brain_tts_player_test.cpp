/*
 * Drives BrainTTSPlayer from a request for speech to the samples that reach a device, with both
 * ends replaced: speech comes from a buffer in memory, and a scripted audio layer records what is
 * written. A test sets the body, read size or failure point on the shared speech state, and can
 * later see there whether the response was closed. Expected output is built by putting the lead of
 * silence before the converted samples. The tests cover conversion, device choice, how long an
 * output stays open, and plays that fail or are stopped. Console output is captured, as some log
 * lines are checked too.
 */
#include "engine/audio/brain_tts_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <span>
#include <thread>

#include "engine/brain/brain_client.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::engine {
namespace {

using ::testing::HasSubstr;
using testing::ScriptedAudioLayer;
using testing::ScriptedDevice;

// A speech response held in memory. Hands out at most `step` bytes a read; throws `fail_with`
// once `fail_after` bytes have been read.
struct SpeechState {
  std::string body;
  // 3000 bytes are 750 whole floats, so by default reads end between samples. A test that wants
  // split samples picks a step that is not a multiple of four.
  std::size_t step = 3000;
  // An offset in bytes, not samples. When unset, the body simply ends with a read of 0.
  std::optional<std::size_t> fail_after;
  std::string fail_with = "Operation timed out after 30000 milliseconds";
  // Atomic, like the position, because a test may stop the player on one thread while another is
  // still reading.
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> position{0};
};

class MemorySpeechStream final : public net::HttpStream {
 public:
  explicit MemorySpeechStream(std::shared_ptr<SpeechState> state) : state_(std::move(state)) {}
  long status() const override { return 200; }
  const std::string& reason() const override { return reason_; }
  const net::HeaderList& headers() const override { return headers_; }
  std::size_t read(char* buffer, std::size_t capacity) override {
    // Checked before the failure, so a closed stream reads as ended and does not throw.
    if (state_->closed) {
      return 0;
    }
    const std::size_t at = state_->position;
    if (state_->fail_after && at >= *state_->fail_after) {
      throw net::NetworkError(state_->fail_with, true);
    }
    // At the end of the body the remaining size is 0, so the read returns 0, which means end of
    // stream.
    std::size_t n = std::min({capacity, state_->step, state_->body.size() - at});
    if (state_->fail_after) {
      // Cuts the read at the failure point so that the bytes before it are still delivered. With a
      // limit of 16384 and full reads of 3000, the sixth read gives 1384 bytes and the seventh
      // throws.
      n = std::min(n, *state_->fail_after - at);
    }
    std::memcpy(buffer, state_->body.data() + at, n);
    state_->position = at + n;
    return n;
  }
  void close() override { state_->closed = true; }

 private:
  // Shared with the test, which can still look at the state after the player has destroyed the
  // stream.
  std::shared_ptr<SpeechState> state_;
  std::string reason_ = "OK";
  net::HeaderList headers_;
};

std::string float_body(const std::vector<float>& samples) {
  std::string body(samples.size() * sizeof(float), '\0');
  std::memcpy(body.data(), samples.data(), body.size());
  return body;
}

std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The factor 1.2 pushes the peaks beyond 1.0, so clipping is exercised as well. The first
    // sample above 1.0 is number 99.
    samples[i] = std::sin(static_cast<float>(i) * 0.01F) * 1.2F;
  }
  return samples;
}

struct Source {
  std::shared_ptr<SpeechState> state = std::make_shared<SpeechState>();
  std::atomic<int> calls{0};
  std::vector<std::string> texts;

  // The returned function keeps a pointer to this object, which must therefore outlive the player.
  // It reads `state` at each call, so a test can swap in a new body between texts.
  BrainTTSPlayer::SpeechSource fn() {
    return [this](const std::string& text) -> std::unique_ptr<net::HttpStream> {
      ++calls;
      texts.push_back(text);
      return std::make_unique<MemorySpeechStream>(state);
    };
  }
};

// What the player writes for one text: its lead of silence, then the converted speech.
std::vector<std::int16_t> played(std::span<const float> samples, int channels, int rate = 24000) {
  // Works out the frames for one channel first and then multiplies by the channels. At 24000 Hz
  // each millisecond of lead is 24 frames, or 48 samples in stereo.
  std::vector<std::int16_t> out(static_cast<std::size_t>(BrainTTSPlayer::LEAD_IN.count() * rate / 1000 * channels), 0);
  const auto speech = BrainTTSPlayer::prepare_output_samples(samples, channels);
  out.insert(out.end(), speech.begin(), speech.end());
  return out;
}

// A device's id is its position in this list: 0 speakers, 1 virtual cable, 2 microphone without
// outputs, 3 earbuds with one output. The tests pass these numbers as ids.
std::vector<ScriptedDevice> machine() {
  return {{.name = "Realtek Speakers", .outputs = 2},
          {.name = "CABLE Input (VB-Audio Virtual Cable)", .outputs = 8},
          {.name = "USB Mic", .inputs = 1},
          {.name = "Galaxy Buds Pro", .outputs = 1}};
}

TEST(PrepareOutputSamples, ClipsScalesAndTruncates) {
  // Values are clipped to the range -1 to 1, multiplied by 32767 and cut toward zero: 0.5 gives
  // 16383.5 and so 16383, and -0.5 gives -16383. The lowest result is -32767, never -32768, and a
  // NaN becomes silence.
  const std::vector<float> in = {1.5F, -2.0F, 1.0F, -1.0F, 0.5F, -0.5F, 0.0F, 0.99999F, NAN};
  EXPECT_EQ(BrainTTSPlayer::prepare_output_samples(in, 1),
            (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 16383, -16383, 0, 32766, 0}));
  // With two channels each converted sample is written twice in a row, left then right.
  EXPECT_EQ(BrainTTSPlayer::prepare_output_samples(std::vector<float>{0.25F, -1.5F}, 2),
            (std::vector<std::int16_t>{8191, 8191, -32767, -32767}));
}

struct ChoiceCase {
  const char* name;
  std::vector<ScriptedDevice> devices;
  std::optional<int> default_output;
  std::string mode;
  std::optional<int> given;
  // Empty means that the player names no device and leaves the choice to the system default.
  std::optional<int> expected_device;
  int expected_channels;
};

class OutputChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(OutputChoice, ChoosesDeviceAndChannels) {
  const ChoiceCase& c = GetParam();
  ScriptedAudioLayer layer(c.devices, std::nullopt, c.default_output);
  BrainRuntimeSettings settings;
  settings.mode = session_mode_from_string(c.mode);
  settings.output_device_id = c.given;
  Source source;
  ::testing::internal::CaptureStdout();
  BrainTTSPlayer player(settings, source.fn(), layer);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(player.output_device(), c.expected_device);
  EXPECT_EQ(player.output_channels(), c.expected_channels);
  EXPECT_THAT(out, HasSubstr("BRAIN OUTPUT -> " +
                             (c.expected_device ? std::to_string(*c.expected_device) : std::string("default"))));
  EXPECT_TRUE(layer.attempts().empty()) << "construction opened a stream";
}

// Channels follow the device but stop at two: the cable in machine() has 8 outputs and gets 2, the
// earbuds have 1 and get 1. Where no device is named, the count comes from the default output,
// here a mono speaker. Id 42 is not in the list, so its channels cannot be read and two are
// assumed.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputChoice,
    ::testing::Values(
        ChoiceCase{"ListenPrefersHeadphoneWordsOverEarlierSpeakers", machine(), 0, "listen", std::nullopt, 3, 1},
        ChoiceCase{"ListenWithoutHeadphonesTakesFirstRealOutputNotTheDefault",
                   {{.name = "CABLE Input (VB-Audio Virtual Cable)", .outputs = 2},
                    {.name = "Monitor", .outputs = 2},
                    {.name = "Speakers", .outputs = 2}},
                   2,
                   "listen",
                   std::nullopt,
                   1,
                   2},
        ChoiceCase{"ListenNeverChoosesTheCable",
                   {{.name = "VB-Audio Virtual Cable Headset", .outputs = 2}, {.name = "Speakers", .outputs = 2}},
                   0,
                   "listen",
                   std::nullopt,
                   1,
                   2},
        ChoiceCase{"AnyOtherModeBehavesAsListen", machine(), 0, "testing", std::nullopt, 3, 1},
        ChoiceCase{"BroadcastTakesFirstVirtualOutput", machine(), 0, "broadcast", std::nullopt, 1, 2},
        ChoiceCase{"BroadcastWithoutCableUsesTheDefaultOutput",
                   {{.name = "Speakers", .outputs = 2}, {.name = "Mono Speaker", .outputs = 1}},
                   1,
                   "broadcast",
                   std::nullopt,
                   std::nullopt,
                   1},
        ChoiceCase{"GivenDeviceIsUsedAsItIs", machine(), 0, "broadcast", 0, 0, 2},
        ChoiceCase{"UnreadableDeviceAssumesStereo", machine(), 0, "listen", 42, 42, 2}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(BrainTTSPlayer, FailsWithoutAnAudioRuntime) {
  ScriptedAudioLayer layer(machine(), 2, 0);
  layer.set_available(false);
  BrainRuntimeSettings settings;
  Source source;
  try {
    BrainTTSPlayer player(settings, source.fn(), layer);
    FAIL() << "constructed without an audio runtime";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Audio runtime is unavailable");
  }
}

// A failed listing is logged and swallowed. The empty result is the same one that stands for the
// default output, so the session can still speak.
TEST(BrainTTSPlayer, DeviceListErrorFallsBackToTheDefaultOutput) {
  ScriptedAudioLayer layer(machine(), 2, 0);
  layer.set_devices_error("Internal PortAudio error");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(BrainTTSPlayer::find_output_device_index(layer, SessionMode::listen), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("BRAIN OUTPUT PICK ERROR: Internal PortAudio error"));
}

class PlayerFixture : public ::testing::Test {
 protected:
  ScriptedAudioLayer layer{machine(), 2, 0};
  BrainRuntimeSettings settings;
  Source source;

  // Captures and drops what the constructor prints. The capture has to end before returning,
  // because GoogleTest allows only one capture of stdout at a time and the tests start their own.
  std::unique_ptr<BrainTTSPlayer> make(std::optional<int> device) {
    settings.output_device_id = device;
    ::testing::internal::CaptureStdout();
    auto player = std::make_unique<BrainTTSPlayer>(settings, source.fn(), layer);
    ::testing::internal::GetCapturedStdout();
    return player;
  }
};

TEST_F(PlayerFixture, PlaysTheWholeStreamConvertedAndDuplicatedToStereo) {
  // 5000 floats are 20000 bytes. At 3001 bytes a read that makes six full reads and one of 1994,
  // and the first one ends one byte into the 751st sample.
  const std::vector<float> samples = ramp(5000);
  source.state->body = float_body(samples);
  // Reads that end inside a sample: the player puts it back together from the next read.
  source.state->step = 3001;
  auto player = make(0);
  ::testing::internal::CaptureStdout();
  player->play("Hallo Welt");
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(layer.outputs().size(), 1U);
  const auto record = layer.outputs()[0];
  EXPECT_EQ(record.device, 0);
  EXPECT_EQ(record.channels, 2);
  EXPECT_EQ(record.sample_rate, 24000);
  // One write for each read of the 20000 bytes: speech plays as it arrives, not a whole block later.
  EXPECT_EQ(record.writes, 7);
  // The lead of silence is among the samples although the write count equals the read count, so it
  // goes out together with speech and not as a write of its own.
  EXPECT_EQ(record.samples, played(samples, 2));
  EXPECT_EQ(record.suggested_latency_seconds, SPEECH_OUTPUT_LATENCY_SECONDS);
  EXPECT_TRUE(record.started);
  EXPECT_FALSE(record.closed) << "the output stays open for the session's next text";
  EXPECT_TRUE(source.state->closed);
  EXPECT_EQ(source.texts, std::vector<std::string>{"Hallo Welt"});
  player->stop();
  EXPECT_TRUE(layer.outputs()[0].stopped && layer.outputs()[0].closed);
  EXPECT_THAT(out, HasSubstr("PERF brain_runtime.tts_first_audio_byte +"));
  EXPECT_THAT(out, HasSubstr("PERF brain_runtime.tts_playback_done +"));
  EXPECT_THAT(out, HasSubstr("provider=brain_cartesia"));
}

TEST_F(PlayerFixture, TheOutputStaysOpenBetweenTextsUntilItIdlesOrAPlayFails) {
  // Built here and not through make(), because the test needs a short idle time of 300 ms.
  settings.output_device_id = 0;
  ::testing::internal::CaptureStdout();
  BrainTTSPlayer player(settings, source.fn(), layer, std::chrono::milliseconds(300));
  const auto a = ramp(3000);
  const auto b = ramp(1000);
  auto play = [&](const std::vector<float>& samples, const std::string& tail = {}) {
    // A fresh state for each text, as the old one keeps its end position and its closed flag.
    source.state = std::make_shared<SpeechState>();
    // The tail adds raw bytes after the last whole sample. A single byte cannot complete a float,
    // which makes that play fail.
    source.state->body = float_body(samples) + tail;
    player.play("x");
  };
  play(a);
  play(b);
  ASSERT_EQ(layer.outputs().size(), 1U) << "the second text opened a stream of its own";
  // Each text brings its own lead of silence, even when it continues on a stream that is already
  // open.
  auto both = played(a, 2);
  const auto second = played(b, 2);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(layer.outputs()[0].samples, both);

  // Idle past its time, the stream is closed; the next text opens a new one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The idle close happens without any call from this thread, so the test polls for it, for at
  // most five seconds.
  while (!layer.outputs()[0].closed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(layer.outputs()[0].stopped && layer.outputs()[0].closed);
  play(a);
  ASSERT_EQ(layer.outputs().size(), 2U);

  // A failing text closes the stream it played on; the one after it opens a fresh stream.
  EXPECT_THROW(play(b, std::string("\x01", 1)), std::runtime_error);
  EXPECT_TRUE(layer.outputs()[1].closed);
  play(a);
  ASSERT_EQ(layer.outputs().size(), 3U);
  EXPECT_FALSE(layer.outputs()[2].closed);
  player.stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(layer.outputs()[2].closed);
}

TEST_F(PlayerFixture, MonoDeviceGetsMonoSamples) {
  const std::vector<float> samples = ramp(100);
  source.state->body = float_body(samples);
  auto player = make(3);
  ::testing::internal::CaptureStdout();
  player->play("x");
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(layer.outputs().size(), 1U);
  EXPECT_EQ(layer.outputs()[0].channels, 1);
  EXPECT_EQ(layer.outputs()[0].samples, played(samples, 1));
}

TEST_F(PlayerFixture, SpeechEndingInsideASampleFailsAfterWhatCameBeforePlaysOut) {
  const std::vector<float> samples = ramp(2048 + 100);
  // Two extra bytes are half a float: the 2148 whole samples must still be played before the play
  // fails.
  source.state->body = float_body(samples) + std::string("\x01\x02", 2);
  auto player = make(0);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(player->play("x"), std::runtime_error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto record = layer.outputs().at(0);
  EXPECT_EQ(record.samples, played(samples, 2));
  EXPECT_TRUE(record.stopped && record.closed) << "written audio was not drained and closed";
  EXPECT_TRUE(source.state->closed);
  EXPECT_THAT(out, ::testing::Not(HasSubstr("tts_playback_done")));
}

TEST_F(PlayerFixture, StalledSpeechFailsWithTheTimeoutAndClosesEverything) {
  const std::vector<float> samples = ramp(8192);
  source.state->body = float_body(samples);
  // 16384 bytes are 4096 floats, exactly half of the speech, which is why the first 4096 samples
  // are expected below.
  source.state->fail_after = 8192 * 2;
  auto player = make(0);
  ::testing::internal::CaptureStdout();
  try {
    player->play("x");
    ADD_FAILURE() << "a stalled stream played to the end";
  } catch (const net::NetworkError& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
  }
  ::testing::internal::GetCapturedStdout();
  const auto record = layer.outputs().at(0);
  EXPECT_EQ(record.samples, played(std::span(samples).first(4096), 2)) << "what came before the stall did not play";
  EXPECT_TRUE(record.closed);
  EXPECT_TRUE(source.state->closed);
}

TEST_F(PlayerFixture, RefusedRequestPropagatesAndOpensNothing) {
  // This player is not played. Making it also puts device 0 into the shared settings, which the
  // refusing player is then built with.
  auto player = make(0);
  BrainTTSPlayer refusing(
      settings, [](const std::string&) -> std::unique_ptr<net::HttpStream> { throw BrainError("Voice is not ready"); },
      layer);
  // The inner catch compares the message and throws again, so that the outer check still sees the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          refusing.play("x");
        } catch (const BrainError& e) {
          EXPECT_STREQ(e.what(), "Voice is not ready");
          throw;
        }
      },
      BrainError);
  // Speech is requested before the output is opened, so a refusal leaves the device untouched.
  EXPECT_TRUE(layer.attempts().empty());
}

TEST(BrainTTSPlayer, DeviceRefusingTheSpeechRateFailsEveryPlayAndClosesTheResponse) {
  // The device takes only 48000 Hz while speech is played at 24000 Hz, so every open is refused.
  ScriptedAudioLayer layer({{.name = "Speakers", .outputs = 2, .output_rates = {48000}}}, std::nullopt, 0);
  BrainRuntimeSettings settings;
  Source source;
  source.state->body = float_body(ramp(10));
  ::testing::internal::CaptureStdout();
  BrainTTSPlayer player(settings, source.fn(), layer);
  // The second round shows that a failed open does not disable the player: it asks for speech
  // again and fails in the same way. The closed flag is reset first, or the first round would
  // satisfy the check for the second.
  for (int i = 0; i < 2; ++i) {
    source.state->closed = false;
    EXPECT_THROW(player.play("x"), AudioError);
    EXPECT_TRUE(source.state->closed);
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(source.calls, 2);
  EXPECT_TRUE(layer.outputs().empty());
}

TEST_F(PlayerFixture, StreamThatCannotStartIsClosed) {
  source.state->body = float_body(ramp(10));
  // Here the open succeeds and only the start fails, so a stream exists and has to be closed,
  // unlike with a refused rate.
  layer.set_output_start_error("Device unavailable");
  auto player = make(0);
  EXPECT_THROW(player->play("x"), AudioError);
  ASSERT_EQ(layer.outputs().size(), 1U);
  EXPECT_TRUE(layer.outputs()[0].closed);
  EXPECT_TRUE(source.state->closed);
}

TEST_F(PlayerFixture, StopDuringPlaybackEndsItAfterTheCurrentWrite) {
  // 81920 samples are 327680 bytes, about 110 reads. With a write of 40 ms for each, playback
  // would take over four seconds, so the stop falls well inside it.
  source.state->body = float_body(ramp(2048 * 40));
  layer.set_write_delay(std::chrono::milliseconds(40));
  auto player = make(0);
  ::testing::internal::CaptureStdout();
  auto playing = std::async(std::launch::async, [&] { player->play("long"); });
  // Waits for two writes, so the stop meets a play that is under way and not one that is still
  // opening its output.
  while (layer.outputs().empty() || layer.outputs()[0].writes < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  player->stop();
  const int writes_at_stop = layer.outputs()[0].writes;
  ASSERT_EQ(playing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A stop is not an error for the playing thread: play returns normally and still logs that
  // playback is done.
  EXPECT_NO_THROW(playing.get());
  // Stopping a player that is already stopped is allowed.
  player->stop();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const auto record = layer.outputs()[0];
  // stop() waited for the write in progress; no write followed it.
  EXPECT_EQ(record.writes, writes_at_stop);
  EXPECT_LT(record.samples.size(), played(ramp(2048 * 40), 2).size());
  EXPECT_TRUE(record.closed);
  EXPECT_TRUE(source.state->closed);
  EXPECT_THAT(out, HasSubstr("tts_playback_done"));

  // Later plays return at once without asking for speech.
  const int calls = source.calls;
  // A stop is final for this player, unlike the idle close, after which the next text opens a new
  // stream.
  player->play("again");
  EXPECT_EQ(source.calls, calls);
  EXPECT_EQ(layer.outputs().size(), 1U);
}

}  // namespace
}  // namespace tolkaris::engine
