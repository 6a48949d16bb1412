/*
 * Checks the sample and WAV encoding helpers on fixed values, then the recorder itself on a
 * scripted input device, so no sound server is needed. The fixture's recorder() builds a recorder
 * from a CaptureScript and has to be called before record_all() or any use of recorder_. The
 * scripted device delivers its data from a thread of its own, and the tests judge the recorder by
 * the sample or error text it returns and by how many captures the shared CaptureLog saw created
 * and closed. Closing happens on a worker thread, so those counts are often polled for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "recorder/voice_recorder.h"
#include "scripted_capture.h"
#include "support/eventually.h"
#include "wav_reader.h"

namespace tolkaris::shell {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::CaptureScript;
using tolkaris::testing::eventually;

// Negative values scale by 32768 and positive ones by 32767, so both ends of the range are reached
// without overflow. The fraction is cut, not rounded: 0.5 * 32767 = 16383.5 becomes 16383. Values
// beyond the range are clamped, and NaN becomes silence.
TEST(VoiceSampleEncoding, SamplesBecomeSigned16BitWithTheAsymmetricScale) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{-1.0F, -32768}, {1.0F, 32767},   {0.5F, 16383}, {-0.5F, -16384}, {0.0F, 0},
               {2.0F, 32767},   {-3.0F, -32768}, {1e-6F, 0},    {-1e-6F, 0},     {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(encode_pcm16(c.in), c.out) << c.in;
}

TEST(VoiceSampleEncoding, WavFileIsMono16BitPcmByteForByte) {
  const std::vector<float> samples = {-1.0F, 1.0F, 0.5F};
  // Numbers are little-endian. Three samples make 6 data bytes, so the RIFF size is 36 + 6 = 42;
  // 0x80 0xBB is 48000 and 0x00 0x77 0x01 is 96000. The samples end the file as 0x8000, 0x7FFF and
  // 0x3FFF.
  const std::vector<std::uint8_t> expected = {
      'R',  'I',  'F',  'F',  42,   0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't',  ' ',  //
      16,   0,    0,    0,    1,    0,   1,   0,   0x80, 0xBB, 0,   0,   0x00, 0x77, 0x01, 0,    // 48000 Hz, 96000 B/s
      2,    0,    16,   0,    'd',  'a', 't', 'a', 6,    0,    0,   0,                           //
      0x00, 0x80, 0xFF, 0x7F, 0xFF, 0x3F};
  EXPECT_EQ(encode_wav(samples, 48000), expected);
  // No samples still give a complete header of 44 bytes with nothing behind it.
  EXPECT_EQ(encode_wav({}, 16000).size(), 44U);
}

TEST(VoiceSampleEncoding, Base64IsTheStandardAlphabetWithPaddingAndNoLineBreaks) {
  const auto encode = [](const std::string& text) {
    return encode_base64(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  // These bytes split into the six-bit values 62, 63 and 60, which covers the two characters that
  // differ in the URL-safe alphabet.
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
  // Long enough to show line wrapping if there were any; 3000 bytes are 1000 groups of three,
  // hence 4000 characters and no padding.
  const std::string long_text = encode_base64(std::vector<std::uint8_t>(3000, 0xAB));
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
  EXPECT_EQ(long_text.size(), 4000U);
}

TEST(VoiceSampleEncoding, TakesChannelOneOfEachFrameInEveryAcceptedFormat) {
  // Prefilled with a value no conversion here produces, so a slot that was not written shows up.
  std::vector<float> out(8, 99.0F);
  // The second value of each pair belongs to channel 2 and must not appear in the result. Samples
  // are divided by 32768, so 16384 reads as 0.5.
  const std::vector<std::int16_t> stereo16 = {-32768, 111, 16384, 222, 0, 333};
  EXPECT_EQ(take_first_channel(stereo16.data(), 3, 2, SampleFormat::Int16, out), 3U);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{-1.0F, 0.5F, 0.0F}));

  // Unsigned samples have their silence at 32768: 0 reads as -1, and 49152 as (49152 - 32768) /
  // 32768 = 0.5.
  const std::vector<std::uint16_t> stereo_u16 = {0, 1, 32768, 1, 49152, 1};
  EXPECT_EQ(take_first_channel(stereo_u16.data(), 3, 2, SampleFormat::Uint16, out), 3U);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3), (std::vector<float>{-1.0F, 0.0F, 0.5F}));

  const std::vector<float> three_channels = {0.25F, 9, 9, -0.75F, 9, 9};
  EXPECT_EQ(take_first_channel(three_channels.data(), 2, 3, SampleFormat::Float32, out), 2U);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 2), (std::vector<float>{0.25F, -0.75F}));

  // A device reporting no channels is read as mono; a full buffer takes no more.
  const std::vector<std::int16_t> mono = {16384, -16384, 8192};
  EXPECT_EQ(take_first_channel(mono.data(), 3, 0, SampleFormat::Int16, std::span<float>(out.data(), 2)), 2U);
  EXPECT_EQ(out[1], -0.5F);
  // A format the recorder cannot read yields no frames at all, whatever the buffer holds.
  EXPECT_EQ(take_first_channel(mono.data(), 3, 1, SampleFormat::Other, out), 0U);
}

TEST(VoiceSampleEncoding, DurationIsWrittenAsTheShortestSinglePrecisionText) {
  VoiceSample sample;
  sample.base64 = "UklGRg==";
  // 0.98 has no exact binary form. Widened to double, this float would print as
  // 0.9800000190734863, so the text must be made from the single-precision value. The comparison
  // is on the whole text, so the order of the keys counts as well.
  sample.duration_seconds = 47040.0F / 48000.0F;
  EXPECT_EQ(sample.to_json().dump(),
            R"({"base64":"UklGRg==","mimeType":"audio/wav","filename":"personal-voice.wav","durationSeconds":0.98})");
}

TEST(VoiceSampleEncoding, TooLittleAudioShowsOneDecimal) {
  EXPECT_EQ(too_little_audio_message(0.3),
            "Recording captured too little audio (0.3s). Check your microphone and try again.");
  EXPECT_EQ(too_little_audio_message(0.1),
            "Recording captured too little audio (0.1s). Check your microphone and try again.");
}

// The recorder with a scripted input device behind the capture seam.
class VoiceRecorderTest : public ::testing::Test {
 protected:
  VoiceRecorder& recorder(CaptureScript script, RecorderSettings settings = fast()) {
    // Replaces the recorder of an earlier case, while state_ and log_ carry over. A test that
    // loops over several scripts therefore sees the counts of all of them added up.
    recorder_ = std::make_unique<VoiceRecorder>(state_, testing::scripted_factory(std::move(script), log_), settings);
    return *recorder_;
  }

  // Short limits keep the timeout tests quick. Delays in the scripts are chosen against them: a
  // device that needs 1 s to start misses the 500 ms here.
  static RecorderSettings fast() {
    RecorderSettings settings;
    settings.ready_timeout = 500ms;
    settings.result_timeout = 2s;
    return settings;
  }

  // `frames` stereo 16-bit frames: channel 1 counts up from 1, channel 2 is loud noise.
  static std::vector<std::uint8_t> stereo_frames(std::size_t frames) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < frames; ++i) {
      // Channel 1 climbs from -2000 to 1999 and starts over after 4000 frames: frame 0 holds
      // -2000, frame 2001 holds 1 and frame 4000 holds -2000 again. Both signs are needed because
      // they are scaled differently.
      samples.push_back(static_cast<std::int16_t>(-2000 + static_cast<int>(i % 4000)));
      samples.push_back(static_cast<std::int16_t>(i % 2 == 0 ? 30000 : -30000));
    }
    return testing::as_bytes(samples);
  }

  // Stops once everything scripted has been delivered.
  Result<VoiceSample> record_all() {
    // EXPECT, because ASSERT cannot be used in a function that returns a value. If the start
    // fails, stop() then returns an error that the caller sees too.
    EXPECT_TRUE(recorder_->start());
    // The scripted device does not keep real time. It hands over its buffers as fast as they are
    // taken, so a full second of audio fits into this wait.
    std::this_thread::sleep_for(100ms);
    return recorder_->stop();
  }

  // Order matters: recorder_ comes last and is destroyed first, while the state it works on still
  // exists.
  VoiceRecordingState state_;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::unique_ptr<VoiceRecorder> recorder_;
};

TEST_F(VoiceRecorderTest, StereoDeviceGivesChannelOneAsMonoWavAtTheDeviceRate) {
  CaptureScript script;
  script.input = InputConfig{44100, 2, SampleFormat::Int16};
  // One second at this rate. Kept as mono 16-bit it is 44100 * 2 = 88200 bytes, the figure
  // expected for both the byte rate and the data size.
  script.data = stereo_frames(44100);
  recorder(script);
  auto sample = record_all();
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_FLOAT_EQ(sample.value().duration_seconds, 1.0F);

  const auto wav = testing::read_wav(testing::decode_base64(sample.value().base64));
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.sample_rate, 44100U);
  EXPECT_EQ(wav.byte_rate, 88200U);
  EXPECT_EQ(wav.data_size, 88200U);
  EXPECT_EQ(wav.riff_size, 36U + 88200U);
  ASSERT_EQ(wav.samples.size(), 44100U);
  for (std::size_t i = 0; i < wav.samples.size(); ++i) {
    const int s = -2000 + static_cast<int>(i % 4000);
    // Positive values come back one lower: they are read over 32768 and written over 32767.
    ASSERT_EQ(wav.samples[i], s > 0 ? s - 1 : s) << "frame " << i;
  }
  EXPECT_EQ(log_->closed.load(), 1);
}

// The limit is inclusive: 24000 frames at 48000 Hz are exactly 0.5 s and pass, while 14400 frames
// are 0.3 s and are refused.
TEST_F(VoiceRecorderTest, HalfASecondIsEnoughAndLessIsRefusedWithItsLength) {
  const struct {
    std::size_t frames;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {24000, nullptr},
      {14400, "Recording captured too little audio (0.3s). Check your microphone and try again."},
      // Nothing delivered: the wall clock since the start counts, capped at 0.1 s.
      {0, "Recording captured too little audio (0.1s). Check your microphone and try again."},
  };
  for (const auto& c : cases) {
    CaptureScript script;
    script.input = InputConfig{48000, 1, SampleFormat::Float32};
    script.data = testing::as_bytes(std::vector<float>(c.frames, 0.25F));
    recorder(script);
    auto sample = record_all();
    if (c.error == nullptr) {
      ASSERT_TRUE(sample) << sample.error();
      EXPECT_FLOAT_EQ(sample.value().duration_seconds, 0.5F);
      const auto wav = testing::read_wav(testing::decode_base64(sample.value().base64));
      EXPECT_EQ(wav.samples.size(), 24000U);
      // 0.25 * 32767 = 8191.75, cut to 8191.
      EXPECT_EQ(wav.samples.front(), 8191);
    } else {
      ASSERT_FALSE(sample) << c.frames;
      EXPECT_EQ(sample.error(), c.error);
    }
  }
}

TEST_F(VoiceRecorderTest, UnsignedDeviceIsCentredOnSilence) {
  CaptureScript script;
  script.input = InputConfig{16000, 1, SampleFormat::Uint16};
  // 49152 lies halfway between silence and full scale, so it reads as 0.5 and is written as 16383.
  // Taken for a signed sample it would come out negative.
  script.data = testing::as_bytes(std::vector<std::uint16_t>(16000, 32768 + 16384));
  recorder(script);
  auto sample = record_all();
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(testing::read_wav(testing::decode_base64(sample.value().base64)).samples.at(0), 16383);
}

TEST_F(VoiceRecorderTest, StartTwiceKeepsTheFirstRecordingAndOneStopEndsIt) {
  CaptureScript script;
  script.data = testing::as_bytes(std::vector<std::int16_t>(48000, 100));
  recorder(script);
  ASSERT_TRUE(recorder_->start());
  // The second start reports success but must not open another device, which the count of created
  // captures shows.
  ASSERT_TRUE(recorder_->start());
  EXPECT_EQ(log_->created.load(), 1);
  std::this_thread::sleep_for(100ms);
  auto sample = recorder_->stop();
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_FLOAT_EQ(sample.value().duration_seconds, 1.0F);
  // The first stop took the recording out of the state, so there is nothing left for this one.
  auto again = recorder_->stop();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No voice recording is active");
}

TEST_F(VoiceRecorderTest, StopWithoutStartSaysNothingIsActive) {
  recorder(CaptureScript{});
  auto sample = recorder_->stop();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "No voice recording is active");
}

TEST_F(VoiceRecorderTest, OpeningFailuresReachTheCallerAndLeaveNothingActive) {
  using Step = CaptureFailure::Step;
  // Starts from a working default script and changes one thing, so each case fails at exactly the
  // step it names.
  const auto with = [](const std::function<void(CaptureScript&)>& change) {
    CaptureScript script;
    change(script);
    return script;
  };
  const struct {
    CaptureScript script;
    const char* error;
  } cases[] = {
      {with([](auto& s) {
         s.input = CaptureFailure{Step::NoDevice, "no default source"};
       }),
       "No system microphone is available"},
      {with([](auto& s) {
         s.input = CaptureFailure{Step::ReadConfig, "Access denied"};
       }),
       "Could not read microphone configuration: Access denied"},
      {with([](auto& s) {
         // The device reports its configuration without trouble here; it is the recorder that
         // turns the format down.
         s.input = InputConfig{48000, 1, SampleFormat::Other};
       }),
       "Unsupported microphone sample format"},
      {with([](auto& s) {
         // This message reaches the caller as the device gave it, while a failure to read the
         // configuration or to start gets a prefix saying what was attempted.
         s.build_failure = CaptureFailure{Step::Build, "Invalid sample specification"};
       }),
       "Invalid sample specification"},
      {with([](auto& s) {
         s.start_failure = CaptureFailure{Step::Start, "Device busy"};
       }),
       "Could not start microphone recording: Device busy"},
  };
  for (const auto& c : cases) {
    recorder(c.script);
    Status started = recorder_->start();
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error(), c.error);
    // A failed start must leave the state empty, or the next case would find a recording already
    // active.
    EXPECT_EQ(recorder_->stop().error(), "No voice recording is active");
  }
  // Every stream that was built is closed again.
  EXPECT_TRUE(eventually([&] { return log_->closed.load() == log_->created.load(); }, 5s));
}

TEST_F(VoiceRecorderTest, DeviceThatNeverGetsGoingTimesOutAndTheWorkerGivesUpByItself) {
  CaptureScript script;
  // Twice the 500 ms that start() waits, so the caller has its error well before the device comes
  // up. The check below that less than 1 s passed shows start() did not sit out the device's
  // delay.
  script.start_delay = 1s;
  script.data = testing::as_bytes(std::vector<std::int16_t>(48000, 100));
  recorder(script);
  const auto before = std::chrono::steady_clock::now();
  Status started = recorder_->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Microphone recording did not start in time");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(recorder_->stop().error(), "No voice recording is active");
  // Once the device comes up late, the worker finds nobody waiting and closes it.
  EXPECT_TRUE(eventually([&] { return log_->closed.load() == 1; }, 5s));
}

TEST_F(VoiceRecorderTest, WorkerThatDoesNotFinishInTimeIsReported) {
  CaptureScript script;
  // The worker closes the device before it hands over its result, so a slow close holds the result
  // back beyond the 200 ms allowed below.
  script.close_delay = 1s;
  recorder(script, [] {
    RecorderSettings settings = fast();
    settings.result_timeout = 200ms;
    return settings;
  }());
  ASSERT_TRUE(recorder_->start());
  auto sample = recorder_->stop();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "Microphone recording did not finish in time");
  // The state was emptied at the start of stop: a new recording may begin at once.
  ASSERT_TRUE(recorder_->start());
  // Ends the second recording, which nobody stops.
  recorder_->cancel();
}

// Every worker is owned and joined: ended ones at the next start, the rest by stop_workers(), which
// says when one (here a device slow to close) outlives its wait.
TEST_F(VoiceRecorderTest, WorkersAreJoinedAndAStuckOneIsReported) {
  CaptureScript script;
  script.close_delay = 1s;
  recorder(script);
  ASSERT_TRUE(recorder_->start());
  recorder_->cancel();
  // 100 ms is far less than the 1 s the close takes. The worker must stay owned after the failed
  // wait, so that the longer call below can still join it.
  EXPECT_FALSE(recorder_->stop_workers(100ms)) << "a worker still closing its device was reported done";
  EXPECT_EQ(recorder_->workers(), 1u);
  EXPECT_TRUE(recorder_->stop_workers(5s));
  EXPECT_EQ(recorder_->workers(), 0u);

  // From here on a device that closes without delay, so the cancelled worker can finish during the
  // pause.
  recorder(CaptureScript{});
  ASSERT_TRUE(recorder_->start());
  recorder_->cancel();
  // A cancelled worker notices within a tick and closes its device at once.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(recorder_->start());
  // One, not two: the count covers the new recording's worker, and the cancelled one is gone.
  EXPECT_EQ(recorder_->workers(), 1u) << "the ended worker was not joined at the next start";
  // This recording was neither stopped nor cancelled, so stop_workers() is expected to end it as
  // well as join it.
  EXPECT_TRUE(recorder_->stop_workers(5s));
  EXPECT_EQ(recorder_->workers(), 0u);
}

TEST_F(VoiceRecorderTest, CaptureTheStreamCouldNotConfirmClosedIsNotTrusted) {
  CaptureScript script;
  // A full second was delivered, well over the minimum, yet the whole recording is refused because
  // close() answered false.
  script.close_confirmed = false;
  script.data = testing::as_bytes(std::vector<std::int16_t>(48000, 100));
  recorder(script);
  auto sample = record_all();
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error(), "Recorded audio is unavailable");
}

TEST_F(VoiceRecorderTest, RecordingLeftRunningStopsGrowingAtItsLimitAndReleasesTheMicrophone) {
  CaptureScript script;
  // At 1000 Hz the 2 s limit is 2000 frames. The script offers 3500 in buffers of 100, so the
  // limit is reached after 20 buffers with 15 still to come.
  script.input = InputConfig{1000, 2, SampleFormat::Int16};
  script.data = stereo_frames(3500);
  script.buffer_frames = 100;
  RecorderSettings settings = fast();
  settings.max_length = 2s;
  recorder(script, settings);
  ASSERT_TRUE(recorder_->start());
  EXPECT_TRUE(eventually([&] { return log_->closed.load() == 1; }, 5s)) << "the microphone stayed open at the limit";
  // The limit closes the device but keeps the recording: stop() is still needed to collect it, and
  // returns the first two seconds.
  auto sample = recorder_->stop();
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_FLOAT_EQ(sample.value().duration_seconds, 2.0F);
  const auto wav = testing::read_wav(testing::decode_base64(sample.value().base64));
  EXPECT_EQ(wav.samples.size(), 2000U);
  EXPECT_EQ(wav.data_size, 4000U);
}

TEST_F(VoiceRecorderTest, CancelClosesTheMicrophoneAndForgetsTheRecording) {
  CaptureScript script;
  recorder(script);
  ASSERT_TRUE(recorder_->start());
  recorder_->cancel();
  // Polled because the worker closes the device on its own thread, some time after cancel() was
  // called.
  EXPECT_TRUE(eventually([&] { return log_->closed.load() == 1; }, 5s));
  EXPECT_EQ(recorder_->stop().error(), "No voice recording is active");
  recorder_->cancel();  // nothing active: nothing happens
}

TEST_F(VoiceRecorderTest, BrokenStateIsReportedAsUnavailable) {
  recorder(CaptureScript{});
  // Marked after the recorder was built, so the recorder has to look at the shared state on each
  // call. No capture may be created either: start() must refuse before it asks for a device.
  state_.mark_broken();
  EXPECT_EQ(recorder_->start().error(), "Recording state is unavailable");
  EXPECT_EQ(recorder_->stop().error(), "Recording state is unavailable");
  EXPECT_EQ(log_->created.load(), 0);
}

}  // namespace
}  // namespace tolkaris::shell
