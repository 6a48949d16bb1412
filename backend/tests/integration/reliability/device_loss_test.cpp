// Audio devices removed in the middle of a session on a rig of the test's own (the sound-server
// module of the device unloaded): the session ends with an error in its status, the hosted session
// is closed, the backend lets go of every stream and thread and keeps answering, and a new session
// starts once the device is back.
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/live_backend.h"
#include "support/raw_http.h"

namespace tolkaris::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct DeviceLoss {
  std::string name;
  std::string route;    // "test" (Listen) or "broadcast"
  std::string output;   // the Listen output chosen first; empty keeps the default
  std::string sink;     // the rig's sink whose module is unloaded
  bool while_speaking;  // unplug while translated speech plays (else as soon as the session streams)
  std::string error;
};

const DeviceLoss kLosses[] = {
    {"MicrophoneRemovedWhileListening", "test", "", "mic_feed", false,
     "The microphone was disconnected. Reconnect it and start again."},
    {"HeadphonesRemovedWhileSpeaking", "test", "Headphones", "headphones", true,
     "The audio output device was disconnected. Reconnect it and start again."},
    {"CableRemovedDuringBroadcast", "broadcast", "", AudioRig::kVirtualMicrophone, true,
     "The audio output device was disconnected. Reconnect it and start again."},
};

void PrintTo(const DeviceLoss& loss, std::ostream* out) { *out << loss.name; }

class DeviceLossTest : public ::testing::TestWithParam<DeviceLoss> {};

TEST_P(DeviceLossTest, SessionEndsWithAnErrorAndANewOneStartsOnceTheDeviceIsBack) {
  const DeviceLoss& loss = GetParam();
  AudioRig rig;
  LiveBackend live(rig);
  live.start_backend();
  if (!loss.output.empty()) live.choose_output(loss.output);
  // A first session sets up what the program keeps for later ones; the idle baseline comes after it.
  live.start_session(loss.route);
  live.stop_session();
  const ProcSample idle = live.settled_sample();

  live.start_session(loss.route);
  if (loss.while_speaking) {
    ASSERT_TRUE(eventually([&] { return rig.playback_streams() > 0; }, 40s)) << "speech never played";
  }
  const std::size_t finalized = live.cloud().brain_requests("brain.finalize").size();
  rig.unplug(loss.sink);

  const json failed = live.poll_live_state([](const json& l) { return l["sessionStatus"]["running"] == false; }, 20s);
  EXPECT_EQ(failed["sessionStatus"]["running"], false) << failed.dump() << live.backend().process().output();
  EXPECT_EQ(failed["sessionStatus"]["error"], loss.error) << live.backend().process().output();
  EXPECT_TRUE(eventually([&] { return live.cloud().brain_requests("brain.finalize").size() > finalized; }, 10s))
      << "the hosted session was closed";
  EXPECT_TRUE(eventually([&] { return rig.recording_streams() == 0 && rig.playback_streams() == 0; }, 10s))
      << "streams left open: " << rig.recording_streams() << " recording, " << rig.playback_streams() << " playing";
  EXPECT_EQ(raw_status(raw_http_exchange(live.backend().port(), live.backend().request("GET", "/api/health"))), 200);
  live.stop_session();
  const BaselineSlack slack{0, 0, 8 * 1024};
  const ProcSample after = wait_for_baseline(live.pid(), idle, slack, 30s);
  EXPECT_TRUE(within(after, idle, slack)) << "idle " << idle << ", after " << after;

  rig.plug_back(loss.sink);
  live.start_session(loss.route);
  EXPECT_EQ(live.get("/api/session/status")["error"], nullptr);
  live.stop_session();
}

INSTANTIATE_TEST_SUITE_P(AudioRig, DeviceLossTest, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<DeviceLoss>& param_info) { return param_info.param.name; });

TEST(SoundServerLoss, ASessionEndsWithItsErrorWhenTheServerGoesAwayAndANewOneStartsOnceItIsBack) {
  AudioRig rig;
  LiveBackend live(rig);
  live.start_backend();
  live.start_session("test");
  live.stop_session();
  const ProcSample idle = live.settled_sample();

  live.start_session("test");
  rig.kill_server();
  const json failed = live.poll_live_state([](const json& l) { return l["sessionStatus"]["running"] == false; }, 20s);
  EXPECT_EQ(failed["sessionStatus"]["running"], false) << failed.dump() << live.backend().process().output();
  // Whichever side notices first names its device.
  EXPECT_THAT(failed["sessionStatus"]["error"].get<std::string>(),
              ::testing::AnyOf("The microphone was disconnected. Reconnect it and start again.",
                               "The audio output device was disconnected. Reconnect it and start again."));
  EXPECT_EQ(raw_status(raw_http_exchange(live.backend().port(), live.backend().request("GET", "/api/health"))), 200);
  live.stop_session();

  rig.restart_server();
  const BaselineSlack slack{0, 0, 8 * 1024};
  const ProcSample after = wait_for_baseline(live.pid(), idle, slack, 30s);
  EXPECT_TRUE(within(after, idle, slack)) << "idle " << idle << ", after " << after;
  live.start_session("test");
  EXPECT_EQ(live.get("/api/session/status")["error"], nullptr);
  live.stop_session();
}

}  // namespace
}  // namespace tolkaris::testing
