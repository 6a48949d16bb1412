/*
 * Runs the real recorder and platform capture against a live sound server. A known noise is
 * written to a WAV file, played into the source that is the server's default, recorded, and
 * searched for sample by sample in the WAV that stop() returns. DefaultSource swaps that default
 * for one case and puts it back afterwards, so later cases and tests find the rig's microphone
 * again. The remaining tests cover a recording that is too short and a server that is frozen while
 * the recorder starts.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

#include "recorder/voice_recorder.h"
#include "support/audio_rig.h"
#include "support/child_process.h"
#include "support/heard_audio.h"
#include "wav_reader.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolkaris::testing::AudioRig;
using tolkaris::testing::ChildProcess;

// Blocks until the program exits, for at most 30 s. A wrong exit code marks the test failed but
// does not end it, so callers still get the output and carry on.
std::string run(const std::string& program, std::vector<std::string> args) {
  ChildProcess::Options options;
  options.args = std::move(args);
  ChildProcess process(program, options);
  const auto code = process.wait_for_exit(30s);
  EXPECT_EQ(code, 0) << program << ": " << process.output();
  return process.output();
}

std::string pactl(std::vector<std::string> args) { return run("/usr/bin/pactl", std::move(args)); }

// A 16-bit WAV file of interleaved frames.
void write_wav(const fs::path& path, const std::vector<std::int16_t>& interleaved, std::uint32_t rate,
               std::uint16_t channels) {
  // The integers go out in the byte order of the host, which has to be little-endian to match WAV.
  // 28800 mono frames give 57600 data bytes and a RIFF size of 57636, since that field counts what
  // follows it: 36 header bytes plus the data.
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(interleaved.data()), data_bytes);
}

// Loud noise that never repeats within a recording, different on every channel.
std::vector<std::int16_t> noise(std::size_t frames, std::uint16_t channels) {
  std::vector<std::int16_t> out;
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < frames * channels; ++i) {
    // A generator with a fixed seed, so a failing run can be repeated with the same samples. The
    // upper 16 bits are used because the low bits of such a generator repeat quickly; the
    // remainder then gives -12000 to 11999, well clear of clipping.
    state = state * 1664525U + 1013904223U;
    out.push_back(static_cast<std::int16_t>(static_cast<int>(state >> 16) % 24000 - 12000));
  }
  return out;
}

// The default source the recorder reads: the rig's microphone, or the monitor of a sink made
// for one case, so the sound server offers the recorder a source of that format.
class DefaultSource {
 public:
  DefaultSource(const std::string& sink, const std::string& format, std::uint32_t rate, std::uint16_t channels)
      : sink_(sink) {
    // The rig's microphone (headset_mic, fed by mic_feed) is already the default.
    if (sink == "mic_feed") return;
    // pactl prints the index of the module it loaded, which the destructor needs to unload it
    // again.
    module_ = pactl({"load-module", "module-null-sink", "sink_name=" + sink, "norewinds=1", "format=" + format,
                     "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)});
    // Cuts the trailing newline. If nothing but blanks came back, npos + 1 wraps to 0, the string
    // becomes empty, and the destructor leaves the server alone.
    module_.erase(module_.find_last_not_of("\n ") + 1);
    pactl({"set-default-source", sink + ".monitor"});
  }
  ~DefaultSource() {
    if (module_.empty()) return;
    // The default moves back before the sink goes, so it does not name a source that has just
    // vanished.
    pactl({"set-default-source", "headset_mic"});
    pactl({"unload-module", module_});
  }
  DefaultSource(const DefaultSource&) = delete;
  DefaultSource& operator=(const DefaultSource&) = delete;

  // Returns once paplay has exited, so the caller knows the file has been played.
  void play(const fs::path& wav) const { run("/usr/bin/paplay", {"--device=" + sink_, wav.string()}); }

 private:
  std::string sink_;
  std::string module_;
};

// The real recorder on the sound server of the headless audio rig.
class VoiceRecorderRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, which would otherwise use rig_ while it is still null.
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "pulseaudio is not installed";
    rig_ = &AudioRig::shared();
  }

  // Every recording stream the recorder opened is gone from the sound server.
  bool eventually_no_streams() const {
    // Polls for about 10 s, because a worker that gave up late may still be closing its stream.
    for (int i = 0; i < 100; ++i) {
      if (rig_->recording_streams() == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  AudioRig* rig_ = nullptr;
  // Declared before recorder_, which works on this state and so must be destroyed first.
  VoiceRecordingState state_;
  VoiceRecorder recorder_{state_, create_platform_audio_capture};
};

TEST_F(VoiceRecorderRigTest, KnownSoundOnTheDefaultMicrophoneComesBackAsChannelOneInAMono16BitWav) {
  const struct {
    const char* sink;
    const char* format;
    std::uint32_t rate;
    std::uint16_t channels;
  } cases[] = {
      {"mic_feed", "s16le", 48000, 1},       // the rig's microphone
      {"stereo_mic", "s16le", 44100, 2},     // a stereo default takes channel 1
      {"float_mic", "float32le", 32000, 2},  // read as float
      {"deep_mic", "s24le", 48000, 1},       // 24-bit, delivered to us as float by the server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    DefaultSource source(c.sink, c.format, c.rate, c.channels);
    // 0.6 s of sound, above the half second a recording needs: 28800 frames at 48000 Hz, 26460 at
    // 44100 Hz.
    const auto frames = static_cast<std::size_t>(c.rate) * 6 / 10;
    const std::vector<std::int16_t> played = noise(frames, c.channels);
    const fs::path file = rig_->dir() / (std::string(c.sink) + ".wav");
    write_wav(file, played, c.rate, c.channels);

    // Recording starts before playback so the first samples are not lost, and runs 300 ms past it
    // so the last ones can still arrive.
    ASSERT_TRUE(recorder_.start());
    source.play(file);
    std::this_thread::sleep_for(300ms);
    auto sample = recorder_.stop();
    ASSERT_TRUE(sample) << sample.error();

    const auto wav = testing::read_wav(testing::decode_base64(sample.value().base64));
    EXPECT_EQ(wav.riff, "RIFF");
    EXPECT_EQ(wav.wave, "WAVE");
    EXPECT_EQ(wav.fmt, "fmt ");
    EXPECT_EQ(wav.fmt_size, 16U);
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sample_rate, c.rate);
    EXPECT_EQ(wav.byte_rate, c.rate * 2);
    EXPECT_EQ(wav.block_align, 2);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.data_tag, "data");
    EXPECT_EQ(wav.data_size, wav.samples.size() * 2);
    EXPECT_EQ(wav.riff_size, 36 + wav.data_size);
    EXPECT_EQ(wav.file_size, 44 + wav.data_size);
    EXPECT_FLOAT_EQ(sample.value().duration_seconds,
                    static_cast<float>(wav.samples.size()) / static_cast<float>(c.rate));

    // Channel 1 only; positive values come back one lower (read over 32768, written over 32767).
    std::vector<std::int16_t> expected;
    for (std::size_t i = 0; i < frames; ++i) {
      const std::int16_t s = played[i * c.channels];
      // For example 11999 / 32768 * 32767 is 11998.6, cut to 11998, while -12000 is scaled by
      // 32768 both ways and stays the same.
      expected.push_back(static_cast<std::int16_t>(s > 0 ? s - 1 : s));
    }
    // An empty answer means the sound was found. The recording is longer than the sound, with
    // silence around it, so the two are not compared from index 0.
    EXPECT_EQ(tolkaris::testing::heard_in_order(wav.samples, {expected}, 1), "")
        << "the played sound is not whole in the " << wav.samples.size() << " recorded samples";
  }
  EXPECT_TRUE(eventually_no_streams());
}

TEST_F(VoiceRecorderRigTest, ShortRecordingIsRefusedWithItsLength) {
  ASSERT_TRUE(recorder_.start());
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  auto sample = recorder_.stop();
  // On a slow machine the recording could reach the half second that is accepted, so the test is
  // skipped instead of failing. The pattern allows 0.1 to 0.4 s because the server decides how
  // much audio has arrived by then.
  if (std::chrono::steady_clock::now() - started > 450ms) GTEST_SKIP() << "the machine was too busy to stop in time";
  ASSERT_FALSE(sample);
  EXPECT_TRUE(std::regex_match(sample.error(), std::regex(R"(Recording captured too little audio \(0\.[1-4]s\)\. )"
                                                          R"(Check your microphone and try again\.)")))
      << sample.error();
}

TEST_F(VoiceRecorderRigTest, SoundServerThatNeverAnswersTimesOutTheStartAndLeavesNothingBehind) {
  std::ifstream pids(rig_->dir() / "pids");
  pid_t daemon = 0;
  ASSERT_TRUE(pids >> daemon);
  // A stopped process keeps its socket but answers nothing, so start() must run into its own time
  // limit instead of getting a refused connection.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  Status started = recorder_.start();
  const auto waited = std::chrono::steady_clock::now() - before;
  ::kill(daemon, SIGCONT);
  // Checked only after the daemon was resumed: a failed ASSERT leaves the test at once and would
  // leave the server frozen for the tests that follow.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Microphone recording did not start in time");
  EXPECT_GE(waited, 2900ms);
  EXPECT_EQ(recorder_.stop().error(), "No voice recording is active");

  // The late worker gives up by itself; the microphone works again at once.
  ASSERT_TRUE(recorder_.start());
  // Long enough to pass the half-second minimum with some margin.
  std::this_thread::sleep_for(700ms);
  auto sample = recorder_.stop();
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_TRUE(eventually_no_streams());
}

}  // namespace
}  // namespace tolkaris::shell
