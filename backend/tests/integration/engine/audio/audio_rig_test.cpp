// Capture and playback on the real audio layer, through the headless audio rig (a private PulseAudio
// daemon whose null sinks keep real time), with the hosted brain stand-in as the speech source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <iterator>
#include <numeric>
#include <thread>

#include "engine/audio/brain_tts_player.h"
#include "engine/audio/mic_stream.h"
#include "engine/audio/shared_audio_layer.h"
#include "engine/brain/brain_client.h"
#include "hosted/speech_synth.h"
#include "support/audio_rig.h"
#include "support/heard_audio.h"
#include "support/local_cloud_fixture.h"

namespace tolkaris::engine {
namespace {

using testing::AudioRig;
using testing::sound_difference;
using testing::sound_of;
using Clock = std::chrono::steady_clock;

const std::string VIRTUAL_MICROPHONE = AudioRig::kVirtualMicrophoneName;
const std::string CABLE = AudioRig::kVirtualMicrophone;

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class AudioRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AudioRig::shared();
    layer_ = &shared_audio_layer();
  }

  void SetUp() override { ASSERT_TRUE(layer_->available()) << layer_->init_error(); }

  int device(const std::string& name, bool output = false) {
    auto index = AudioRig::device_index(*layer_, name, output);
    EXPECT_TRUE(index) << "no device named " << name;
    return index.value_or(-1);
  }

  static AudioLayer* layer_;
};

AudioLayer* AudioRigTest::layer_ = nullptr;

TEST_F(AudioRigTest, DevicesAreChosenByNameOnTheRealList) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(BrainTTSPlayer::find_output_device_index(*layer_, SessionMode::listen), device("Headphones"));
  EXPECT_EQ(BrainTTSPlayer::find_output_device_index(*layer_, SessionMode::broadcast),
            device(VIRTUAL_MICROPHONE, true));

  BrainRuntimeSettings settings;
  MicStream mic(settings, *layer_);
  // The rig's default input has input channels, so the automatic choice is that default.
  EXPECT_EQ(mic.find_input_device_index(), layer_->default_input_device());
  mic.stop();
  ::testing::internal::GetCapturedStdout();

  for (const auto& d : layer_->devices()) {
    EXPECT_EQ(is_virtual_audio_name(d.name), d.name == VIRTUAL_MICROPHONE) << d.name;
  }
}

TEST_F(AudioRigTest, CapturedSpeechArrivesAsOrderedBlocksAtTheBlockPaceAndMatchesTheFile) {
  const auto dir = AudioRig::shared().dir();
  const auto wav = dir / "spoken.wav";
  const auto raw = dir / "spoken.raw";
  run("espeak-ng -w '" + (dir / "espeak.wav").string() + "' 'Good morning, this is a capture test.'");
  // No dither, so the file holds exact digital silence between words.
  run("sox -D '" + (dir / "espeak.wav").string() + "' -r 48000 -c 1 -b 16 -e signed-integer '" + wav.string() + "'");
  run("sox '" + wav.string() + "' -t raw '" + raw.string() + "'");
  const std::vector<std::int16_t> spoken = testing::read_s16_file(raw);
  ASSERT_GT(sound_of(spoken, 1).size(), 48000U);

  BrainRuntimeSettings settings;
  settings.input_device_id = device(AudioRig::kMicrophoneName);
  ::testing::internal::CaptureStdout();
  MicStream mic(settings, *layer_);
  EXPECT_EQ(mic.format().sample_rate, 48000);
  mic.start();

  std::atomic<bool> fed{false};
  auto consumer = std::async(std::launch::async, [&] {
    std::vector<AudioBlock> blocks;
    std::optional<Clock::time_point> fed_at;
    Clock::time_point first{};
    Clock::time_point last{};
    while (auto block = mic.next_chunk()) {
      last = Clock::now();
      if (blocks.empty()) {
        first = last;
      }
      blocks.push_back(std::move(*block));
      if (fed && !fed_at) {
        fed_at = last;
      }
      // Half a second of trailing silence after the feed has ended.
      if (fed_at && last - *fed_at > std::chrono::milliseconds(500)) {
        break;
      }
    }
    return std::make_tuple(std::move(blocks), first, last);
  });
  AudioRig::shared().play_into_microphone(wav);
  fed = true;
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [blocks, first, last] = consumer.get();
  mic.stop();
  ::testing::internal::GetCapturedStdout();

  std::vector<std::int16_t> captured;
  for (const AudioBlock& block : blocks) {
    ASSERT_EQ(block.size(), 960U);
    captured.insert(captured.end(), block.begin(), block.end());
  }
  // The file arrives sample for sample and in order. Stretches of silence are left out of the
  // comparison: the sound server may hand silence on as gaps.
  EXPECT_EQ(sound_difference(captured, spoken, 1), "") << "the captured audio is not the spoken file";

  // 20 ms blocks keep the wall clock's pace: N blocks span about (N - 1) x 20 ms.
  const double elapsed_ms = std::chrono::duration<double, std::milli>(last - first).count();
  const double block_ms = elapsed_ms / static_cast<double>(blocks.size() - 1);
  std::printf("captured %zu blocks over %.0f ms: %.2f ms a block\n", blocks.size(), elapsed_ms, block_ms);
  EXPECT_GT(block_ms, 15.0);
  EXPECT_LT(block_ms, 25.0);
}

TEST_F(AudioRigTest, StopMidCaptureEndsTheBlockStreamAndEmptiesTheQueue) {
  BrainRuntimeSettings settings;
  settings.input_device_id = device(AudioRig::kMicrophoneName);
  ::testing::internal::CaptureStdout();
  MicStream mic(settings, *layer_);
  mic.start();
  // The microphone hears silence from its idle feed; blocks flow all the same.
  ASSERT_TRUE(mic.next_chunk());

  auto consumer = std::async(std::launch::async, [&] {
    int count = 0;
    while (mic.next_chunk()) {
      ++count;
    }
    return count;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stop_at = Clock::now();
  mic.stop();
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "chunks() did not end";
  const double after_stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_at).count();
  EXPECT_GT(consumer.get(), 0);
  EXPECT_EQ(mic.queued_blocks(), 0U);
  mic.stop();
  ::testing::internal::GetCapturedStdout();
  std::printf("chunks() ended %.1f ms after stop()\n", after_stop_ms);
}

class SpeechPlaybackTest : public AudioRigTest {
 protected:
  void SetUp() override {
    AudioRigTest::SetUp();
    cloud_ = std::make_unique<testing::LocalCloudInstance>();
    settings_.hosted_api_url = cloud_->url();
    settings_.auth_token = cloud_->access_token();
    settings_.source_language = "en";
    settings_.target_language = "de";
    settings_.quality_preference = "faster";
    settings_.app_version = "0.3.1";
  }

  void TearDown() override { cloud_.reset(); }

  static std::size_t nonzero(const std::vector<std::int16_t>& samples) {
    return static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }));
  }

  // Plays `text` through the hosted speech stream in `mode` and returns what the expected sink
  // recorded and what the other sink recorded.
  std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> play_and_record(const std::string& mode,
                                                                                  const std::string& sink,
                                                                                  const std::string& other_sink,
                                                                                  const std::string& text) {
    settings_.mode = session_mode_from_string(mode);
    BrainClient client(settings_);
    ::testing::internal::CaptureStdout();
    BrainTTSPlayer player(settings_, client.speech_source(), *layer_);
    EXPECT_EQ(player.output_channels(), 2);
    EXPECT_EQ(player.output_device(),
              AudioRig::device_index(*layer_, sink == CABLE ? VIRTUAL_MICROPHONE : "Headphones", true));
    AudioRig::Recorder expected(AudioRig::shared(), sink, 24000, 2);
    AudioRig::Recorder other(AudioRig::shared(), other_sink, 24000, 2);
    player.play(text);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::HasSubstr("PERF brain_runtime.tts_first_audio_byte"));
    EXPECT_THAT(out, ::testing::HasSubstr("PERF brain_runtime.tts_playback_done"));
    return {expected.finish(), other.finish()};
  }

  BrainRuntimeSettings settings_;
  std::unique_ptr<testing::LocalCloudInstance> cloud_;
};

TEST_F(SpeechPlaybackTest, ListenModeSpeaksTheHostedSpeechIntoHeadphones) {
  const std::string text = "Guten Morgen";
  auto [recorded, cable] = play_and_record("listen", "headphones", CABLE, text);
  const auto expected = BrainTTSPlayer::prepare_output_samples(localcloud::synthesize_speech(text), 2);
  EXPECT_EQ(sound_difference(recorded, expected, 2), "") << "headphones did not play the speech sample for sample";
  EXPECT_EQ(nonzero(cable), 0U) << "listen mode leaked into the cable";
}

TEST_F(SpeechPlaybackTest, BroadcastModeSpeaksTheHostedSpeechIntoTheCable) {
  const std::string text = "Willkommen zur Sitzung";
  localcloud::BrainStandInOptions fast;
  fast.tts_speed = 0;  // speech as fast as the socket takes it: the player's writes set the pace
  cloud_->set_brain_options(fast);
  auto [recorded, headphones] = play_and_record("broadcast", CABLE, "headphones", text);
  const auto expected = BrainTTSPlayer::prepare_output_samples(localcloud::synthesize_speech(text), 2);
  EXPECT_EQ(sound_difference(recorded, expected, 2), "") << "the cable did not play the speech sample for sample";
  EXPECT_EQ(nonzero(headphones), 0U) << "broadcast mode leaked into the headphones";
}

// Speech that streams in slower than it plays runs the output dry between its pieces: every gap is
// counted, and the echo canceller's reference is told that what follows a gap may start after a
// silence, stamped where it is heard, not laid straight behind what played before.
TEST_F(SpeechPlaybackTest, GapsInTheOutputAreCountedAndRestartTheEchoReference) {
  localcloud::BrainStandInOptions slow;
  slow.tts_speed = 0.5;  // each 100 ms piece of speech takes 200 ms to arrive
  cloud_->set_brain_options(slow);
  settings_.mode = SessionMode::listen;
  BrainClient client(settings_);
  ::testing::internal::CaptureStdout();
  BrainTTSPlayer player(settings_, client.speech_source(), *layer_);
  auto reference = std::make_shared<EchoReference>();
  player.set_echo_reference(reference);
  player.play("Guten Morgen, wie geht es Ihnen heute");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_GE(player.output_gaps(), 2U);
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN OUTPUT UNDERRUN -> gaps="));

  // Runs of the reference: each starts with a block marked as following a silence.
  std::vector<std::pair<double, double>> runs;  // (stamp of its first block, end of its last)
  reference->drain([&](const EchoReference::Chunk& chunk) {
    const double end = chunk.at_s + static_cast<double>(chunk.frames) / chunk.sample_rate;
    if (chunk.resumed || runs.empty()) {
      runs.emplace_back(chunk.at_s, end);
    } else {
      runs.back().second = end;
    }
  });
  ASSERT_GE(runs.size(), 3U) << "the text's start and at least two restarts after gaps";
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GT(runs[i].first, runs[i - 1].second) << "run " << i << " is stamped inside the one before";
  }
}

TEST_F(SpeechPlaybackTest, StopDuringPlaybackEndsItAfterTheCurrentWrite) {
  // About 3.7 s of speech, streamed at real time.
  const std::string text(70, 'a');
  const auto expected = BrainTTSPlayer::prepare_output_samples(localcloud::synthesize_speech(text), 2);
  settings_.mode = SessionMode::listen;
  BrainClient client(settings_);
  ::testing::internal::CaptureStdout();
  BrainTTSPlayer player(settings_, client.speech_source(), *layer_);
  AudioRig::Recorder recorder(AudioRig::shared(), "headphones", 24000, 2);

  auto playing = std::async(std::launch::async, [&] { player.play(text); });
  // Stops once the first block is heard, however long a slow (sanitizer) build takes to get there.
  const auto first_heard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sound_of(recorder.so_far(), 2).size() < 2048U * 2 && std::chrono::steady_clock::now() < first_heard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  player.stop();
  ASSERT_EQ(playing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NO_THROW(playing.get());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("PERF brain_runtime.tts_playback_done"));
  const auto recorded = recorder.finish();

  // What was written before the stop played out unchanged; the rest never did.
  const auto heard = sound_of(recorded, 2);
  const auto whole = sound_of(expected, 2);
  EXPECT_GE(heard.size(), 2048U * 2) << "the first block did not play out";
  EXPECT_LT(heard.size(), whole.size() / 2);
  EXPECT_TRUE(std::equal(heard.begin(), heard.end(), whole.begin())) << "what played is not the start of the speech";

  // A later play asks the service for nothing.
  const auto requests = cloud_->brain_requests("brain.tts").size();
  player.play("noch einmal");
  EXPECT_EQ(cloud_->brain_requests("brain.tts").size(), requests);
}

}  // namespace
}  // namespace tolkaris::engine
