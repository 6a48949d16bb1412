// The sound-server audio layer against the headless audio rig: devices as the server describes
// them, numbers that follow the device's server name, streams that reach exactly the chosen device.
#include "engine/audio/pulse_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/audio_rig.h"
#include "support/eventually.h"

namespace tolkaris::engine {
namespace {

using testing::AudioRig;
using namespace std::chrono_literals;

// The command line goes through the shell with its standard output discarded; a non-zero exit is
// reported with the full command. ASSERT_EQ returns only from this helper, so after a failure the
// calling test carries on.
void pactl(const std::string& args) {
  const std::string command = "pactl " + args + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The device of that name and direction (the virtual microphone has one of each under one name).
std::optional<AudioDeviceInfo> named(AudioLayer& layer, const std::string& name, bool input = false) {
  for (const auto& d : layer.devices()) {
    // The channel count in the wanted direction decides, so a caller after a source has to pass
    // true. A device that is not listed gives nullopt, which the unplugging checks rely on.
    if (d.name == name && (input ? d.max_input_channels : d.max_output_channels) > 0) return d;
  }
  return std::nullopt;
}

// 0.4 s of a 440 Hz tone at the speech rate, stereo.
std::vector<std::int16_t> tone() {
  std::vector<std::int16_t> samples;
  // 9600 frames at 24000 Hz make the 0.4 s; with each value pushed for left and right, the vector
  // holds 19200 samples.
  for (int i = 0; i < 9600; ++i) {
    // The tone peaks at about 8000, so the tests' threshold of 4000 leaves half of it as margin.
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 24000.0));
    samples.push_back(v);
    samples.push_back(v);
  }
  return samples;
}

int peak(const std::vector<std::int16_t>& samples) {
  int p = 0;
  // Taken as an int, the magnitude of -32768 is 32768, which 16 bits could not hold. An empty
  // recording gives 0, just as silence does.
  for (auto s : samples) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

void play(AudioLayer& layer, int device, const std::vector<std::int16_t>& samples) {
  auto out = layer.open_output(OutputStreamParams{device, 2, 24000});
  out->start();
  // The length is passed in frames, not samples: 19200 interleaved samples are 9600 stereo frames.
  out->write(samples.data(), static_cast<unsigned long>(samples.size() / 2));
  out->stop();
  out->close();
}

// The rig is brought up once, before the first test's fixture is built, so a server is there when
// layer_ is constructed. Each test gets a new layer, while the rig's devices are shared: a test
// that changes them has to put them back.
class PulseLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AudioRig::shared(); }
  void SetUp() override { ASSERT_TRUE(layer_.available()) << layer_.init_error(); }

  PulseLayer layer_;
};

TEST_F(PulseLayerTest, ListsTheServersDevicesByDescriptionWithMonitorsLeftOut) {
  // Two rows carry the same name, so the lookup below goes by uid, and the direction flag tells
  // the sink from the source.
  const struct {
    const char* name;
    const char* uid;
    bool input;
  } expected[] = {
      {"Headset Microphone", "headset_mic", true},
      {"Speakers", "speakers", false},
      {"Headphones", "headphones", false},
      {"Tolkaris Virtual Microphone", "tolkaris_virtual_microphone", false},
      {"Tolkaris Virtual Microphone", "tolkaris_virtual_microphone_input", true},
  };
  const auto devices = layer_.devices();
  for (const auto& e : expected) {
    SCOPED_TRACE(e.uid);
    const auto it =
        std::find_if(devices.begin(), devices.end(), [&](const AudioDeviceInfo& d) { return d.uid == e.uid; });
    ASSERT_NE(it, devices.end());
    EXPECT_EQ(it->name, e.name);
    EXPECT_EQ(it->index, stable_device_number(e.input, e.uid));
    // Together these two checks demand one direction per entry: an input reports no output
    // channels, and an output no input channels.
    EXPECT_EQ(it->max_input_channels > 0, e.input);
    EXPECT_EQ(it->max_output_channels > 0, !e.input);
  }
  // PulseAudio gives every sink a monitor source named after it with ".monitor" added; listed,
  // these would look like extra microphones.
  for (const auto& d : devices) {
    EXPECT_EQ(d.uid.find(".monitor"), std::string::npos) << d.uid;
  }
  EXPECT_EQ(layer_.default_input_device(), stable_device_number(true, "headset_mic"));
  EXPECT_EQ(layer_.default_output_device(), stable_device_number(false, "speakers"));
}

TEST_F(PulseLayerTest, DevicesAddedAndRemovedWhileRunningShowInTheNextListing) {
  // The sink has to be loaded first, because the source below is a remap of its monitor.
  pactl(
      "load-module module-null-sink sink_name=usb_headset "
      "sink_properties=device.description=USB-Headset");
  pactl(
      "load-module module-remap-source master=usb_headset.monitor source_name=usb_headset_mic "
      "source_properties=device.description=USB-Headset-Microphone");
  const auto sink = named(layer_, "USB-Headset");
  const auto source = named(layer_, "USB-Headset-Microphone", true);
  ASSERT_TRUE(sink && source);
  EXPECT_GT(sink->max_output_channels, 0);
  EXPECT_GT(source->max_input_channels, 0);
  EXPECT_EQ(layer_.device_info(sink->index).uid, "usb_headset");

  // Unplugged: gone from the list and refused by number.
  const std::string modules =
      "pactl list short modules | awk '/usb_headset/ {print $1}' | sort -r | "
      "xargs -r -n1 pactl unload-module";
  // Both modules have usb_headset in their arguments, so the one pattern finds them both. The
  // pipeline's status is that of xargs, which is non-zero if an unload fails.
  ASSERT_EQ(std::system(modules.c_str()), 0);
  EXPECT_FALSE(named(layer_, "USB-Headset"));
  EXPECT_FALSE(named(layer_, "USB-Headset-Microphone", true));
  EXPECT_THROW((void)layer_.device_info(sink->index), AudioError);
  // A stale number must be refused here, not quietly opened on some other device.
  EXPECT_THROW((void)layer_.open_output(OutputStreamParams{sink->index, 2, 24000}), AudioError);

  // Plugged back: the same number as before.
  pactl(
      "load-module module-null-sink sink_name=usb_headset "
      "sink_properties=device.description=USB-Headset");
  const auto again = named(layer_, "USB-Headset");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index, sink->index);
  // Unloads the sink again, so that later tests find only the rig's own devices.
  ASSERT_EQ(std::system(modules.c_str()), 0);
}

TEST_F(PulseLayerTest, AChosenNumberFindsItsDeviceAfterTheServerReordersAndTheProgramRestarts) {
  const auto chosen = named(layer_, "Headphones");
  ASSERT_TRUE(chosen);
  // The server numbers devices as they come: plugged back in the other order, they swap places.
  AudioRig::shared().unplug("speakers");
  AudioRig::shared().unplug("headphones");
  AudioRig::shared().plug_back("headphones");
  AudioRig::shared().plug_back("speakers");

  // A second layer stands in for the restarted program: nothing passes to it from layer_ except
  // the number saved in chosen.
  PulseLayer restarted;
  const auto found = named(restarted, "Headphones");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, chosen->index);
  AudioRig::Recorder headphones(AudioRig::shared(), "headphones", 24000, 2);
  AudioRig::Recorder speakers(AudioRig::shared(), "speakers", 24000, 2);
  // Plays by the number saved before the reordering, which is what a stored setting would hold.
  // Both recorders are already running, so a tone sent to the wrong sink would be caught.
  play(restarted, chosen->index, tone());
  EXPECT_GT(peak(headphones.finish()), 4000);
  EXPECT_EQ(peak(speakers.finish()), 0);
}

TEST_F(PulseLayerTest, PlaybackIsHeardOnTheChosenSinkOnly) {
  const std::vector<std::pair<std::string, std::string>> sinks = {
      {"Speakers", "speakers"},
      {"Headphones", "headphones"},
      {AudioRig::kVirtualMicrophoneName, AudioRig::kVirtualMicrophone}};
  for (const auto& [name, chosen_sink] : sinks) {
    SCOPED_TRACE(name);
    const auto device = named(layer_, name);
    ASSERT_TRUE(device);
    // All three sinks are recorded on every pass, with new recorders each time, so a tone from an
    // earlier pass cannot count as a leak.
    std::vector<std::unique_ptr<AudioRig::Recorder>> recorders;
    for (const auto& sink : sinks) {
      recorders.push_back(std::make_unique<AudioRig::Recorder>(AudioRig::shared(), sink.second, 24000, 2));
    }
    play(layer_, device->index, tone());
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      const int heard = peak(recorders[i]->finish());
      if (sinks[i].second == chosen_sink) {
        EXPECT_GT(heard, 4000) << "silent: " << sinks[i].first;
      } else {
        EXPECT_EQ(heard, 0) << "leaked into " << sinks[i].first;
      }
    }
  }
}

// A stream whose writer falls behind runs dry and the listener hears a gap: the stream counts it,
// so what is written next can be known to start after a silence.
TEST_F(PulseLayerTest, AnOutputThatRunsDryCountsEachGap) {
  const auto device = named(layer_, "Headphones");
  ASSERT_TRUE(device);
  auto out = layer_.open_output(OutputStreamParams{device->index, 2, 24000});
  out->start();
  // Waiting for the first write is not a gap: the count is still 0 after start.
  EXPECT_EQ(out->output_underflows(), 0U);
  const auto samples = tone();
  // The count is cumulative, so the second pass waits for 2. Each write follows a counted gap, so
  // the two tones cannot join into one unbroken run.
  for (unsigned long gaps = 1; gaps <= 2; ++gaps) {
    out->write(samples.data(), static_cast<unsigned long>(samples.size() / 2));
    // 0.4 s written: it runs dry well within a second.
    EXPECT_TRUE(testing::eventually([&] { return out->output_underflows() >= gaps; }, 2s)) << gaps;
  }
  out->stop();
  out->close();
}

TEST_F(PulseLayerTest, WhatPlaysIntoTheVirtualMicrophoneIsHeardOnItsSourceInBlocks) {
  std::optional<int> out;
  std::optional<int> in;
  for (const auto& d : layer_.devices()) {
    // Sink and source share this name; whichever has input channels fills in, the other fills out.
    if (d.name != AudioRig::kVirtualMicrophoneName) continue;
    (d.max_input_channels > 0 ? in : out) = d.index;
  }
  ASSERT_TRUE(out && in);

  // A meeting app's view: the source, recorded in 20 ms blocks.
  std::mutex guard;
  std::vector<std::int16_t> heard;
  std::atomic<int> odd_blocks{0};
  // 480 frames at 24000 Hz are the 20 ms block.
  auto capture = layer_.open_input(InputStreamParams{in, 2, 24000, 480},
                                   [&](const std::int16_t* samples, unsigned long frames, unsigned) {
    // Wrong block sizes are only counted in the callback and checked after the capture has closed.
    if (frames != 480) odd_blocks.fetch_add(1);
    std::lock_guard lock(guard);
    heard.insert(heard.end(), samples, samples + frames * 2);
  });
  capture->start();
  EXPECT_TRUE(capture->is_active());
  play(layer_, *out, tone());
  // Leaves time for the end of the tone to come through the source before capture stops.
  std::this_thread::sleep_for(300ms);
  capture->stop();
  capture->close();
  // A repeated close has to be harmless.
  capture->close();
  std::lock_guard lock(guard);
  EXPECT_GT(peak(heard), 4000);
  EXPECT_EQ(odd_blocks.load(), 0);
}

TEST_F(PulseLayerTest, AServerThatGoesAwayFailsStreamsAndTheLayerReconnectsOnceItIsBack) {
  const auto headphones = named(layer_, "Headphones");
  ASSERT_TRUE(headphones);
  auto out = layer_.open_output(OutputStreamParams{headphones->index, 2, 24000});
  out->start();
  AudioRig::shared().kill_server();
  const auto samples = tone();
  // One write may still be accepted before the loss shows, so up to 20 are tried, 8 s of sound in
  // all; the first to throw ends the loop.
  EXPECT_THROW(
      {
        for (int i = 0; i < 20; ++i) out->write(samples.data(), static_cast<unsigned long>(samples.size() / 2));
      },
      AudioError);
  EXPECT_FALSE(out->is_active());
  EXPECT_THROW((void)layer_.devices(), AudioError);
  EXPECT_FALSE(layer_.available());
  // Closing a stream whose server is gone must not throw, since an exception here would fail the
  // test.
  out->close();

  AudioRig::shared().restart_server();
  // The same layer object is polled, so it has to reconnect by itself.
  ASSERT_TRUE(testing::eventually([&] { return layer_.available(); }, 5s)) << layer_.init_error();
  EXPECT_TRUE(named(layer_, "Headphones"));
}

}  // namespace
}  // namespace tolkaris::engine
