// A Broadcast heard on the Listen output too (monitoring), through the backend's API on a rig of
// the test's own: losing the monitor's device never stops the broadcast, and a stop releases both
// outputs.
#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/live_backend.h"
#include "support/text_count.h"

namespace tolkaris::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int peak(const std::vector<std::int16_t>& samples) {
  int p = 0;
  for (auto s : samples) p = std::max(p, std::abs(static_cast<int>(s)));
  return p;
}

using tolkaris::testing::occurrences;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live.start_backend();
    live.choose_output("Headphones");
    const auto [status, answer] = live.patch_settings(json{{"monitorWhileBroadcasting", true}, {"monitorVolume", 0.6}});
    ASSERT_EQ(status, 200) << answer.dump();
  }

  AudioRig rig;
  LiveBackend live{rig};
};

TEST_F(MonitorTest, MonitorDeviceRemovedMidBroadcastLeavesTheCableGoingWithAWarning) {
  AudioRig::Recorder cable(rig, AudioRig::kVirtualMicrophoneSource, 24000, 2, true);
  live.start_session("broadcast");
  const json on = live.get("/api/session/live-state")["sessionStatus"];
  EXPECT_EQ(on["monitoring"], true) << on.dump();
  EXPECT_FALSE(on.contains("monitorWarning")) << on.dump();
  // Both outputs play (the cable's stream and the monitor's) before the headphones go.
  ASSERT_TRUE(eventually([&] { return rig.playback_streams() >= 2; }, 20s)) << live.backend().process().output();

  rig.unplug("headphones");
  const std::size_t heard_before = cable.so_far().size();
  const json warned =
      live.poll_live_state([](const json& l) { return l["sessionStatus"].contains("monitorWarning"); }, 20s);
  const json status = warned["sessionStatus"];
  EXPECT_EQ(status["monitorWarning"],
            "Monitoring stopped: the listening device was disconnected. The broadcast goes on.")
      << status.dump() << live.backend().process().output();
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["warning"], nullptr) << "the session's own warning is untouched";
  EXPECT_FALSE(status.contains("monitoring"));

  // The broadcast goes on: more translations come and the cable plays them.
  const std::size_t translated = LiveBackend::translations(warned);
  const json later =
      live.poll_live_state([&](const json& l) { return LiveBackend::translations(l) > translated + 1; }, 40s);
  EXPECT_GT(LiveBackend::translations(later), translated + 1) << later.dump();
  EXPECT_EQ(later["sessionStatus"]["running"], true);
  EXPECT_TRUE(eventually(
      [&] {
    const auto heard = cable.so_far();
    return heard.size() > heard_before &&
           peak(std::vector<std::int16_t>(heard.begin() + static_cast<std::ptrdiff_t>(heard_before), heard.end())) >
               1000;
      },
      20s))
      << "the cable plays after the monitor's device left";
  live.stop_session();
  rig.plug_back("headphones");

  const std::string out = live.backend().process().output();
  EXPECT_EQ(occurrences(out, "BRAIN MONITOR WARN ->"), 1U) << out;
  EXPECT_TRUE(eventually([&] { return rig.playback_streams() == 0; }, 5s));
}

TEST_F(MonitorTest, StopWhileBothOutputsPlayIsBoundedAndReleasesBoth) {
  live.start_session("broadcast");
  ASSERT_TRUE(eventually([&] { return rig.playback_streams() >= 2; }, 20s)) << live.backend().process().output();
  const auto t0 = Clock::now();
  const auto [status, answer] = live.post("/api/session/stop");
  const auto took = Clock::now() - t0;
  live.stop_speech();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["state"]["sessionStatus"]["running"], false);
  // The runner's own bound on a stop, with room for a loaded machine.
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(eventually([&] { return rig.playback_streams() == 0 && rig.recording_streams() == 0; }, 3s))
      << rig.playback_streams() << " playing, " << rig.recording_streams() << " recording";
  // Stopped once more, nothing is left to release.
  EXPECT_EQ(live.post("/api/session/stop").first, 200);
}

}  // namespace
}  // namespace tolkaris::testing
