// A Broadcast heard on the Listen output too, on the headless audio rig: the cable and the monitor
// each play every translation whole and in order, the monitor at its own level.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <regex>

#include "engine/audio/brain_tts_player.h"
#include "engine/audio/shared_audio_layer.h"
#include "engine/audio/speech_monitor.h"
#include "engine/brain/brain_only_translator.h"
#include "hosted/speech_synth.h"
#include "support/audio_rig.h"
#include "support/eventually.h"
#include "support/heard_audio.h"
#include "support/local_cloud_fixture.h"

namespace tolkaris::engine {
namespace {

using testing::AudioRig;
using testing::eventually;
using namespace std::chrono_literals;

constexpr double kMonitorVolume = 0.5;

// The speech of each phrase as the cable plays it, and as a monitor at `gain` plays it.
std::vector<std::vector<std::int16_t>> speech_at_gain(const std::vector<std::string>& phrases, double gain = 1.0) {
  std::vector<std::vector<std::int16_t>> out;
  for (const auto& p : phrases) {
    auto samples = BrainTTSPlayer::prepare_output_samples(localcloud::synthesize_speech("[de] " + p), 2);
    for (auto& s : samples) s = static_cast<std::int16_t>(std::round(s * gain));
    out.push_back(std::move(samples));
  }
  return out;
}

TEST(BroadcastMonitor, CableAndMonitorEachCarryEveryTranslationWholeAndInOrder) {
  AudioRig& rig = AudioRig::shared();
  AudioLayer& layer = shared_audio_layer();
  ASSERT_TRUE(layer.available()) << layer.init_error();
  testing::LocalCloudInstance local;
  const std::vector<std::string> phrases = {"Good morning everyone.", "Thank you.", "See you soon."};
  std::vector<std::vector<localcloud::ScriptWord>> timed;
  double at = 0.3;
  for (const auto& p : phrases) {
    timed.push_back(localcloud::timed_words(p, at, 0.25));
    at = timed.back().back().end + 0.3;
  }
  local.cloud().recognition().set_script(localcloud::script_from_phrases(timed, 0.2));

  BrainRuntimeSettings settings = local.session_settings("de", "rt-monitor");
  settings.mode = SessionMode::broadcast;
  settings.input_device_id = AudioRig::device_index(layer, AudioRig::kMicrophoneName);
  settings.output_device_id = AudioRig::device_index(layer, AudioRig::kVirtualMicrophoneName, true);
  settings.monitor = true;
  settings.monitor_device_id = AudioRig::device_index(layer, "Headphones");
  settings.monitor_volume = kMonitorVolume;
  // Played at its own pace: the recordings are then the synthesized speech sample for sample.
  settings.catch_up_max_rate = 1.0;
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  TranslatorHooks hooks;
  hooks.on_monitor_warning = [&](const std::string& w) {
    std::lock_guard lock(warnings_mutex);
    warnings.push_back(w);
  };

  const auto wav = rig.dir() / "monitor.wav";
  ASSERT_EQ(
      std::system(("espeak-ng -w '" + wav.string() + "' 'Good morning everyone. Thank you. See you soon.'").c_str()),
      0);
  AudioRig::Recorder cable(rig, AudioRig::kVirtualMicrophone, 24000, 2);
  AudioRig::Recorder monitor(rig, "headphones", 24000, 2);
  AudioRig::Recorder speakers(rig, "speakers", 24000, 2);

  ::testing::internal::CaptureStdout();
  BrainOnlyTranslator translator(settings, layer, {}, hooks);
  translator.start();
  auto feed = rig.start_microphone_feed(wav);
  const auto cable_speech = speech_at_gain(phrases);
  const auto monitor_speech = speech_at_gain(phrases, kMonitorVolume);
  EXPECT_TRUE(eventually(
      [&] {
    return testing::heard_in_order(cable.so_far(), cable_speech, 2).empty() &&
           testing::heard_in_order(monitor.so_far(), monitor_speech, 2).empty();
      },
      40s));
  translator.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(testing::heard_in_order(cable.finish(), cable_speech, 2), "") << "the cable";
  EXPECT_EQ(testing::heard_in_order(monitor.finish(), monitor_speech, 2), "") << "the monitor";
  EXPECT_TRUE(testing::sound_of(speakers.finish(), 2).empty()) << "the monitor plays only on the Listen output";
  EXPECT_THAT(warnings, ::testing::IsEmpty());
  EXPECT_TRUE(eventually([&] { return rig.playback_streams() == 0; }, 3s)) << "both streams released";

  // How long after the cable's write of a text's first block the monitor wrote it: the start skew
  // of the two outputs, which share the same stream settings.
  const std::regex start(R"(tts_playback_done .*monitor_start_ms=(\d+))");
  std::cout << "monitor start after the cable, per text (ms):";
  for (std::sregex_iterator it(out.begin(), out.end(), start), end; it != end; ++it) std::cout << ' ' << (*it)[1];
  std::cout << '\n';
}

TEST(BroadcastMonitor, AMonitorWhoseDeviceCannotOpenWarnsOnceAndDropsWhatItIsOffered) {
  AudioRig::shared();
  AudioLayer& layer = shared_audio_layer();
  ASSERT_TRUE(layer.available()) << layer.init_error();
  std::vector<std::string> warnings;
  ::testing::internal::CaptureStdout();
  // A device number no sink has: the open fails as it does for a device unplugged before the start.
  SpeechMonitor monitor(layer, OutputStreamParams{-5, 2, 24000}, 2, 0.8,
                        [&](const std::string& w) { warnings.push_back(w); });
  const std::vector<std::int16_t> block(4800, 1000);
  monitor.offer(block.data(), 2400, true);
  monitor.stop();
  monitor.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(monitor.playing());
  EXPECT_THAT(warnings, ::testing::ElementsAre(std::string(SpeechMonitor::UNAVAILABLE_WARNING)));
  EXPECT_THAT(out, ::testing::HasSubstr("BRAIN MONITOR WARN -> " + std::string(SpeechMonitor::UNAVAILABLE_WARNING)));
}

}  // namespace
}  // namespace tolkaris::engine
