// DeferredAudioLayer: nothing waits for the probe until it touches the devices; then every call
// waits for the probe and answers from the layer it made, but never past the probe's bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A probe that hangs (a sound system stuck for good) must not hang its callers or the process's
// exit: after the bound the layer counts as failed, and a probe that finishes late is used after all.
TEST(DeferredAudioLayer, AProbeThatHangsFailsCallsAfterTheBoundAndDoesNotHoldUpDestruction) {
  auto scripted = std::make_shared<ScriptedAudioLayer>(
      std::vector<tolkaris::testing::ScriptedDevice>{{.name = "Microphone", .inputs = 1}}, 0);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  auto probe_done = std::make_shared<std::promise<void>>();
  std::future<void> probe_finished = probe_done->get_future();
  const auto made = std::chrono::steady_clock::now();
  {
    // Everything the probe uses is owned by the probe itself, since it outlives the layer here.
    DeferredAudioLayer layer(
        [scripted, gate, probe_done]() -> AudioLayer& {
          gate.wait();
          probe_done->set_value();
          return *scripted;
        },
        300ms);
    EXPECT_FALSE(layer.available());
    EXPECT_GE(std::chrono::steady_clock::now() - made, 300ms) << "the first call did not wait for the probe";
    EXPECT_NE(layer.init_error().find("did not answer"), std::string::npos) << layer.init_error();
    // The bound runs from construction, not per call: past it, calls answer without waiting again.
    const auto after = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      EXPECT_THROW((void)layer.devices(), tolkaris::engine::AudioError);
      EXPECT_THROW((void)layer.open_output({0, 2, 24000}), tolkaris::engine::AudioError);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - after, 900ms);
    EXPECT_FALSE(layer.probed());
    EXPECT_FALSE(layer.wait_for_probe());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - made, 2s) << "destruction waited for the hung probe";

  DeferredAudioLayer late(
      [scripted]() -> AudioLayer& {
        std::this_thread::sleep_for(300ms);
        return *scripted;
      },
      100ms);
  EXPECT_FALSE(late.available());
  for (int i = 0; i < 100 && !late.probed(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(late.probed());
  EXPECT_TRUE(late.wait_for_probe());
  EXPECT_TRUE(late.available()) << "a probe that finished late was not used";
  EXPECT_EQ(late.devices().size(), 1u);

  // The abandoned probe ends once its sound system answers.
  release->set_value();
  EXPECT_EQ(probe_finished.wait_for(5s), std::future_status::ready);
}

}  // namespace
