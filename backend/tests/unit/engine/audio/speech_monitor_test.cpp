/*
 * Checks the path by which a broadcast's speech is also played on a second device for the user to
 * hear. The conversion of channels and level is tested on plain arrays first. Then a real player
 * is fed a generated tone over a scripted audio layer, with the monitor started before play(), and
 * what each output received is compared sample by sample. The rule behind it is that the cable
 * gets everything on time, while a monitor that cannot keep up loses the newest blocks.
 */
#include "engine/audio/speech_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/audio/brain_tts_player.h"
#include "support/memory_stream.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::engine {
namespace {

using testing::ScriptedAudioLayer;
using testing::ScriptedDevice;

TEST(SpeechMonitorConvert, ChannelsAndGain) {
  const struct {
    const char* name;
    // Channel counts of the input and of the output; the samples themselves are interleaved.
    int from, to;
    // A plain factor on each sample. At 0.5, 3 becomes 1.5 and rounds to 2, and -3 becomes -2; at
    // 2.0, 20000 would be 40000 and is held at 32767.
    double gain;
    std::vector<std::int16_t> in, out;
  } cases[] = {
      {"unchanged", 2, 2, 1.0, {5, 5, -7, -7}, {5, 5, -7, -7}},
      {"stereo to mono takes the left channel", 2, 1, 1.0, {5, 9, -7, 3}, {5, -7}},
      {"mono to stereo doubles", 1, 2, 1.0, {5, -7}, {5, 5, -7, -7}},
      {"half level rounds half away from zero", 1, 1, 0.5, {3, -3, 32767, -32768, 1}, {2, -2, 16384, -16384, 1}},
      {"silent at zero", 1, 1, 0.0, {1000, -1000}, {0, 0}},
      {"clipped to 16 bits", 1, 1, 2.0, {20000, -20000}, {32767, -32768}},
  };
  for (const auto& c : cases) {
    std::vector<std::int16_t> out;
    SpeechMonitor::convert(c.in, c.from, c.to, c.gain, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// The peak of 0.5 stays well inside full scale, so nothing clips on the way, and the changing
// values make a shifted or missing stretch show up in a comparison.
std::vector<float> tone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = 0.5F * std::sin(static_cast<float>(i) * 0.05F);
  return samples;
}

// The samples are captured by copy, so the source stays valid when it was made from a temporary,
// as in the last test. Whatever the text, the reply is the raw bytes of the floats.
BrainTTSPlayer::SpeechSource source_of(const std::vector<float>& samples) {
  return [samples](const std::string&) -> std::unique_ptr<net::HttpStream> {
    std::string body(samples.size() * sizeof(float), '\0');
    std::memcpy(body.data(), samples.data(), body.size());
    return std::make_unique<testing::MemoryStream>(std::move(body));
  };
}

// The cable (device 0) and a mono Listen device (1) whose every write takes far longer than the
// audio it carries: a monitor that falls behind.
std::vector<ScriptedDevice> slow_listen_machine() {
  return {{.name = "CABLE Input (VB-Audio Virtual Cable)", .outputs = 2},
          {.name = "Galaxy Buds Pro", .outputs = 1, .write_delay = std::chrono::milliseconds(300)}};
}

// The cable must receive all its audio without waiting for the slow device, and the user is warned
// a single time however many blocks are lost.
TEST(SpeechMonitorPlayer, AMonitorThatFallsBehindNeverHoldsTheCableAndWarnsOnce) {
  ScriptedAudioLayer layer(slow_listen_machine(), std::nullopt, 0);
  BrainRuntimeSettings settings;
  settings.mode = SessionMode::broadcast;
  settings.output_device_id = 0;
  settings.monitor = true;
  settings.monitor_device_id = 1;
  settings.monitor_volume = 0.5;
  const std::vector<float> speech = tone(48000);  // two seconds: twice what the monitor's queue holds
  std::vector<std::string> warnings;
  ::testing::internal::CaptureStdout();
  BrainTTSPlayer player(settings, source_of(speech), layer, std::chrono::milliseconds(0));
  // Starting the monitor before play() makes it the first output opened, so it is outputs[0] below
  // and the cable is outputs[1].
  player.start_monitor([&](const std::string& w) { warnings.push_back(w); });
  ASSERT_NE(player.monitor(), nullptr);
  player.play("text");

  // The cable has the whole text while the monitor has taken only its first writes.
  auto outputs = layer.outputs();
  ASSERT_EQ(outputs.size(), 2U);
  const auto& cable = outputs[1];
  // The cable's audio begins with silence: each millisecond of LEAD_IN is 24 frames at 24000 Hz,
  // so 48 zeros in stereo.
  std::vector<std::int16_t> expected(static_cast<std::size_t>(BrainTTSPlayer::LEAD_IN.count() * 24000 / 1000 * 2), 0);
  const auto converted = BrainTTSPlayer::prepare_output_samples(speech, 2);
  expected.insert(expected.end(), converted.begin(), converted.end());
  EXPECT_EQ(cable.device, 0);
  EXPECT_EQ(cable.samples, expected);
  // At 300 ms a write, a count this low shows that play() came back without waiting for the
  // monitor to catch up.
  EXPECT_LE(outputs[0].writes, 2);

  player.stop();
  // A second stop must do no harm.
  player.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The outputs are read again because the monitor's closing and its final samples are only
  // settled after the stop.
  outputs = layer.outputs();
  const auto& monitor = outputs[0];
  EXPECT_EQ(monitor.device, 1);
  EXPECT_EQ(monitor.channels, 1);
  EXPECT_TRUE(monitor.closed);
  // What the monitor played is the start of what the cable played, left channel at half level:
  // the blocks it dropped were the newest, never one in the middle of what it kept.
  std::vector<std::int16_t> heard;
  // The expected sound goes through the same conversion as the monitor's, lead-in included, so the
  // two can be compared directly.
  SpeechMonitor::convert(expected, 2, 1, 0.5, heard);
  ASSERT_FALSE(monitor.samples.empty());
  ASSERT_LE(monitor.samples.size(), heard.size());
  // Only the beginning has to match, as the monitor holds less than the cable. A block lost in the
  // middle would shift all that follows and break the match.
  EXPECT_TRUE(std::equal(monitor.samples.begin(), monitor.samples.end(), heard.begin()));
  EXPECT_GT(player.monitor()->dropped_blocks(), 0U);
  EXPECT_THAT(warnings, ::testing::ElementsAre(std::string(SpeechMonitor::BEHIND_WARNING)));
  // The first and the last place of the text are the same when it is printed no more than once.
  EXPECT_EQ(out.find("BRAIN MONITOR WARN ->"), out.rfind("BRAIN MONITOR WARN ->")) << out;
}

// Both conditions are needed: broadcast mode with monitoring off opens nothing, and neither does
// listen mode with it on.
TEST(SpeechMonitorPlayer, OnlyABroadcastWithMonitoringOpensOne) {
  const struct {
    const char* mode;
    bool monitor;
    bool opened;
  } cases[] = {{"broadcast", true, true}, {"broadcast", false, false}, {"listen", true, false}};
  for (const auto& c : cases) {
    ScriptedAudioLayer layer({{.name = "Speakers", .outputs = 2}, {.name = "Headphones", .outputs = 2}}, std::nullopt,
                             0);
    BrainRuntimeSettings settings;
    settings.mode = session_mode_from_string(c.mode);
    settings.output_device_id = 0;
    settings.monitor = c.monitor;
    settings.monitor_device_id = 1;
    ::testing::internal::CaptureStdout();
    BrainTTSPlayer player(settings, source_of(tone(10)), layer);
    player.start_monitor({});
    player.stop();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(player.monitor() != nullptr, c.opened) << c.mode << " " << c.monitor;
    // Nothing is played here, so the cable is never opened and the one output counted is the
    // monitor's.
    EXPECT_EQ(layer.outputs().size(), c.opened ? 1U : 0U) << c.mode << " " << c.monitor;
  }
}

}  // namespace
}  // namespace tolkaris::engine
