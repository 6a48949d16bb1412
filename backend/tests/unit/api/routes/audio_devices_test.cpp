// The machine's audio devices as the settings screen and the session starts see them: the listing,
// its choice ladders and the session's resolved devices.
#include <gtest/gtest.h>

#include "api_routes_fixture.h"

namespace tolkaris::api::test {
namespace {

using testing::ScriptedDevice;

// Builds the listing for a scripted machine. A device's id is its position in the vector, and the
// numbers in each entry are its input and output channels, so {"Mic", 1, 0} can only record. The
// configured settings go through SettingsState, as a user's choice would.
Json listing_for(std::vector<ScriptedDevice> devices, std::optional<int> default_in, std::optional<int> default_out,
                 const Json& configured = Json::object()) {
  testing::ScriptedAudioLayer layer(std::move(devices), default_in, default_out);
  SettingsState state;
  state.apply(configured);
  return AudioDeviceLister(&layer).list(state.copy());
}

// Turns an entry that is not an object, the listing's way of saying no device, into nullopt, so
// that tests can compare ids directly.
std::optional<int> id_of(const Json& entry) {
  return entry.is_object() ? std::optional<int>(entry["id"].get<int>()) : std::nullopt;
}

// The word "cable" alone is not enough, or "USB Cable Microphone" would be taken for a virtual
// device. It needs a companion, as in "cable output", "virtual cable" or "VB Cable", with or
// without the hyphen.
TEST(VirtualAudioName, MatchesTheCableFragmentsInAnyCase) {
  const struct {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"CABLE Output (VB-Audio Virtual Cable)", true},
      {"vb audio point", true},
      {"My VB-CABLE", true},
      {"Virtual Cable 2", true},
      {"cable output", true},
      {"Speakers (Realtek Audio)", false},
      {"USB Cable Microphone", false},
      {"", false},
      {"VB Cable", true},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_virtual_audio_name(c.name), c.is_virtual) << c.name;
}

TEST(DeviceListing, UsualMachineWithTheCable) {
  const Json l = listing_for(usual_machine(), 0, 1);
  ASSERT_EQ(l.size(), 10u);
  // Devices 0 and 4 have input channels; 1, 2 and 3 have output channels.
  EXPECT_EQ(l["microphones"].size(), 2u);
  EXPECT_EQ(l["speakers"].size(), 3u);
  EXPECT_EQ(l["microphones"][1], (Json{{"id", 4},
                                       {"name", "CABLE Output (VB-Audio Virtual Cable)"},
                                       {"isVirtual", true},
                                       {"disabled", true},
                                       {"selected", false}}));
  // The cable's playback side stays selectable, while its recording side above is listed as
  // disabled.
  EXPECT_EQ(l["speakers"][2]["disabled"], false);
  EXPECT_EQ(l["speakers"][2]["isVirtual"], true);
  EXPECT_EQ(l["microphones"][0]["selected"], true);
  EXPECT_TRUE(l["hasMicrophone"]);
  EXPECT_TRUE(l["hasSpeaker"]);
  EXPECT_TRUE(l["virtualAudioInstalled"]);
  EXPECT_EQ(l["selectedInputDeviceId"], 0);
  EXPECT_EQ(l["selectedOutputDeviceId"], 1);
  EXPECT_EQ(id_of(l["activeMicrophone"]), 0);
  EXPECT_EQ(id_of(l["listenOutput"]), 1);
  // The cable's playback side, id 3: what is played there comes out of its recording side, which
  // other programs can use as a microphone.
  EXPECT_EQ(id_of(l["broadcastOutput"]), 3);
}

// The microphone is the default input, even a virtual one, and without a default the first real
// input; a configured virtual one is passed over. The listen output is a configured real output,
// then the default, then whatever output exists. The broadcast output is a virtual output or
// nothing, with no fallback to speakers.
TEST(DeviceListing, ChoiceLadders) {
  // The cable here has its recording side only, so there is no output to broadcast to, and
  // broadcast is nullopt in the rows that use this list.
  const std::vector<ScriptedDevice> cable_first = {
      {"CABLE Output (VB-Audio Virtual Cable)", 2, 0}, {"Real Mic", 1, 0}, {"Speakers", 0, 2}};
  const std::vector<ScriptedDevice> only_virtual_out = {
      {"Mic", 1, 0}, {"CABLE Input (VB-Audio Virtual Cable)", 0, 2}, {"VB-Audio Point", 0, 2}};
  const std::vector<ScriptedDevice> no_cable = {{"Mic", 1, 0}, {"Speakers", 0, 2}, {"Headphones", 0, 2}};
  const struct {
    const char* name;
    std::vector<ScriptedDevice> devices;
    std::optional<int> default_in, default_out;
    // Ids are compared with their type: the string "2" does not select device 2, and the default
    // output 1 is used.
    Json configured;
    std::optional<int> microphone, listen, broadcast;
  } cases[] = {
      // A virtual default input is still chosen ahead of a real microphone later in the list.
      {"virtual default input", cable_first, 0, 2, Json::object(), 0, 2, std::nullopt},
      {"no default input: first real", cable_first, std::nullopt, 2, Json::object(), 1, 2, std::nullopt},
      {"only virtual outputs", only_virtual_out, 0, std::nullopt, Json::object(), 0, 1, 1},
      {"no cable", no_cable, 0, 1, Json::object(), 0, 1, std::nullopt},
      {"configured output wins", no_cable, 0, 1, Json{{"outputDeviceId", 2}}, 0, 2, std::nullopt},
      {"configured virtual microphone ignored", cable_first, 1, 2, Json{{"inputDeviceId", 0}}, 1, 2, std::nullopt},
      {"configured id of wrong type matches nothing", no_cable, 0, 1, Json{{"outputDeviceId", "2"}}, 0, 1,
       std::nullopt},
      {"configured id that no longer exists", no_cable, 0, 1, Json{{"inputDeviceId", 9}}, 0, 1, std::nullopt},
      {"configured virtual output ignored for listen", usual_machine(), 0, 1, Json{{"outputDeviceId", 3}}, 0, 1, 3},
  };
  for (const auto& c : cases) {
    const Json l = listing_for(c.devices, c.default_in, c.default_out, c.configured);
    EXPECT_EQ(id_of(l["activeMicrophone"]), c.microphone) << c.name;
    EXPECT_EQ(id_of(l["listenOutput"]), c.listen) << c.name;
    EXPECT_EQ(id_of(l["broadcastOutput"]), c.broadcast) << c.name;
  }
}

TEST(DeviceListing, MissingLibraryOrFailureGivesTheSevenKeyEmptyListing) {
  testing::ScriptedAudioLayer unavailable(usual_machine(), 0, 1);
  unavailable.set_available(false);
  testing::ScriptedAudioLayer failing(usual_machine(), 0, 1);
  failing.set_devices_error("Host error [PaErrorCode -9999]");
  const Json expected = empty_audio_devices_payload();
  // The equality checks below would still pass if keys were added to the empty listing; this pins
  // its shape, which has three keys fewer than a full one.
  ASSERT_EQ(expected.size(), 7u);

  ::testing::internal::CaptureStdout();
  // A null layer and an unavailable library are ordinary conditions and print nothing.
  EXPECT_EQ(AudioDeviceLister(nullptr).list(TranslationSettings::defaults()), expected);
  EXPECT_EQ(AudioDeviceLister(&unavailable).list(TranslationSettings::defaults()), expected);
  const std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");

  ::testing::internal::CaptureStdout();
  // Capturing ended with the previous GetCapturedStdout, so it was started again to see this case
  // alone. A failing layer gives the same empty listing but leaves one line with the host's error
  // text.
  EXPECT_EQ(AudioDeviceLister(&failing).list(TranslationSettings::defaults()), expected);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BRAIN AUDIO DEVICES ERROR: Host error [PaErrorCode -9999]\n");
}

// The listing supplies the devices and the settings copy supplies the rest, so toLanguage must
// survive while the two device ids are filled in.
TEST(SessionAudio, ResolutionPerModeAndItsMessages) {
  SettingsState shared;
  shared.apply(Json{{"toLanguage", "German"}});
  const TranslationSettings before = shared.copy();
  const Json usual = listing_for(usual_machine(), 0, 1);

  auto listen = resolve_session_audio_settings(engine::SessionMode::listen, usual, shared.copy());
  // ASSERT, not EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(listen.settings) << listen.error;
  EXPECT_EQ(listen.settings->fields["inputDeviceId"], 0);
  EXPECT_EQ(listen.settings->fields["outputDeviceId"], 1);
  EXPECT_EQ(listen.settings->fields["toLanguage"], "German");
  auto broadcast = resolve_session_audio_settings(engine::SessionMode::broadcast, usual, shared.copy());
  ASSERT_TRUE(broadcast.settings);
  // Broadcast takes the listing's broadcastOutput, the cable at id 3, where listen took the
  // speakers at id 1.
  EXPECT_EQ(broadcast.settings->fields["outputDeviceId"], 3);
  EXPECT_EQ(shared.copy().fields, before.fields) << "the shared record is not changed";

  const Json no_cable = listing_for({{"Mic", 1, 0}, {"Speakers", 0, 2}}, 0, 1);
  const Json no_output = listing_for({{"Mic", 1, 0}}, 0, std::nullopt);
  // The empty listing lacks outputs as well, yet both modes report the microphone: it is checked
  // first. A broadcast without the cable fails even though real speakers are present.
  const struct {
    engine::SessionMode mode;
    Json listing;
    std::string error;
  } failures[] = {
      {engine::SessionMode::listen, empty_audio_devices_payload(), "No microphone was detected."},
      {engine::SessionMode::broadcast, empty_audio_devices_payload(), "No microphone was detected."},
      {engine::SessionMode::broadcast, no_cable, std::string(BROADCAST_NEEDS_VIRTUAL_MICROPHONE)},
      {engine::SessionMode::listen, no_output, "No speaker or headphones output was detected."},
  };
  for (const auto& f : failures) {
    const auto r = resolve_session_audio_settings(f.mode, f.listing, shared.copy());
    // A failed resolution has no settings and a message meant for the user.
    EXPECT_FALSE(r.settings) << f.error;
    EXPECT_EQ(r.error, f.error);
  }
}

TEST(SessionAudio, ABroadcastWithMonitoringGetsTheListenOutputUnlessItIsVirtual) {
  // The default output passed below is 1, which on this machine is the cable itself, so the listen
  // output is virtual.
  const std::vector<ScriptedDevice> only_virtual_out = {{"Mic", 1, 0}, {"CABLE Input (VB-Audio Virtual Cable)", 0, 2}};
  const struct {
    const char* name;
    engine::SessionMode mode;
    std::vector<ScriptedDevice> devices;
    Json settings;
    // The device on which the user hears the broadcast; nullopt means no monitoring, which is not
    // an error.
    std::optional<int> monitor;
  } cases[] = {
      {"broadcast, monitoring on", engine::SessionMode::broadcast, usual_machine(),
       Json{{"monitorWhileBroadcasting", true}}, 1},
      {"the chosen Listen output", engine::SessionMode::broadcast, usual_machine(),
       Json{{"monitorWhileBroadcasting", true}, {"outputDeviceId", 2}}, 2},
      {"monitoring off", engine::SessionMode::broadcast, usual_machine(), Json::object(), std::nullopt},
      {"Listen never monitors", engine::SessionMode::listen, usual_machine(), Json{{"monitorWhileBroadcasting", true}},
       std::nullopt},
      {"only the cable plays", engine::SessionMode::broadcast, only_virtual_out,
       Json{{"monitorWhileBroadcasting", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SettingsState shared;
    shared.apply(c.settings);
    // The same settings go in twice: the listing turns outputDeviceId into the listen output, and
    // the resolution reads monitorWhileBroadcasting from the shared copy. With outputDeviceId 2
    // the listing gives 2, and the monitor becomes 2.
    const auto r = resolve_session_audio_settings(c.mode, listing_for(c.devices, 0, 1, c.settings), shared.copy());
    // Settings must exist even in the rows without a monitor: a virtual listen output drops the
    // monitoring, not the broadcast.
    ASSERT_TRUE(r.settings) << c.name << ": " << r.error;
    EXPECT_EQ(r.settings->monitor_output, c.monitor) << c.name;
  }
}

}  // namespace
}  // namespace tolkaris::api::test
