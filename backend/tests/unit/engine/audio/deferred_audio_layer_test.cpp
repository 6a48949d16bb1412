// DeferredAudioLayer: nothing waits for the probe until it touches the devices; then every call
// waits for the probe and answers from the layer it made.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "engine/audio/deferred_audio_layer.h"
#include "support/scripted_audio_layer.h"

namespace {

using namespace std::chrono_literals;
using tolkaris::engine::AudioLayer;
using tolkaris::engine::DeferredAudioLayer;
using tolkaris::testing::ScriptedAudioLayer;

TEST(DeferredAudioLayer, CallsWaitForTheProbeAndThenForwardToItsLayer) {
  ScriptedAudioLayer scripted({{.name = "Microphone", .inputs = 1}, {.name = "Headphones", .outputs = 2}}, 0, 1);
  std::promise<void> probe_may_finish;
  std::shared_future<void> gate = probe_may_finish.get_future().share();
  DeferredAudioLayer layer([&]() -> AudioLayer& {
    gate.wait();
    return scripted;
  });
  EXPECT_FALSE(layer.probed());
  auto listing = std::async(std::launch::async, [&] { return layer.devices(); });
  EXPECT_EQ(listing.wait_for(100ms), std::future_status::timeout) << "the device list did not wait for the probe";
  probe_may_finish.set_value();
  const auto devices = listing.get();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].name, "Headphones");
  EXPECT_TRUE(layer.probed());
  EXPECT_TRUE(layer.available());
  EXPECT_EQ(layer.default_output_device(), 1);
  auto out = layer.open_output({1, 2, 24000});
  ASSERT_NE(out, nullptr);
  out->close();
}

TEST(DeferredAudioLayer, AProbeThatThrowsFailsEveryCallWithItsError) {
  DeferredAudioLayer layer([]() -> AudioLayer& { throw tolkaris::engine::AudioError("no sound server"); });
  EXPECT_FALSE(layer.available());
  EXPECT_EQ(layer.init_error(), "no sound server");
  for (int i = 0; i < 2; ++i) {
    try {
      (void)layer.devices();
      ADD_FAILURE() << "no error raised";
    } catch (const tolkaris::engine::AudioError& e) {
      EXPECT_STREQ(e.what(), "no sound server");
    }
  }
}

}  // namespace
