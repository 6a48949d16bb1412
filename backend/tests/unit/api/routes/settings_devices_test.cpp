#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api_routes_fixture.h"

namespace tolkaris::api::test {
namespace {

using testing::ScriptedDevice;

Json listing_for(std::vector<ScriptedDevice> devices, std::optional<int> default_in, std::optional<int> default_out,
                 const Json& configured = Json::object()) {
  testing::ScriptedAudioLayer layer(std::move(devices), default_in, default_out);
  SettingsState state;
  state.apply(configured);
  return AudioDeviceLister(&layer).list(state.copy());
}

std::optional<int> id_of(const Json& entry) {
  return entry.is_object() ? std::optional<int>(entry["id"].get<int>()) : std::nullopt;
}

TEST(VirtualAudioName, MatchesTheCableFragmentsInAnyCase) {
  const struct {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", true}, {"CABLE Output (VB-Audio Virtual Cable)", true},
      {"vb audio point", true},                       {"My VB-CABLE", true},
      {"Virtual Cable 2", true},                      {"cable output", true},
      {"Speakers (Realtek Audio)", false},            {"USB Cable Microphone", false},
      {"", false},                                    {"VB Cable", true},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_virtual_audio_name(c.name), c.is_virtual) << c.name;
}

TEST(DeviceListing, UsualMachineWithTheCable) {
  const Json l = listing_for(usual_machine(), 0, 1);
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l["microphones"].size(), 2u);
  EXPECT_EQ(l["speakers"].size(), 3u);
  EXPECT_EQ(l["microphones"][1], (Json{{"id", 4},
                                       {"name", "CABLE Output (VB-Audio Virtual Cable)"},
                                       {"isVirtual", true},
                                       {"disabled", true},
                                       {"selected", false}}));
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
  EXPECT_EQ(id_of(l["broadcastOutput"]), 3);
}

TEST(DeviceListing, ChoiceLadders) {
  const std::vector<ScriptedDevice> cable_first = {
      {"CABLE Output (VB-Audio Virtual Cable)", 2, 0}, {"Real Mic", 1, 0}, {"Speakers", 0, 2}};
  const std::vector<ScriptedDevice> only_virtual_out = {
      {"Mic", 1, 0}, {"CABLE Input (VB-Audio Virtual Cable)", 0, 2}, {"VB-Audio Point", 0, 2}};
  const std::vector<ScriptedDevice> no_cable = {{"Mic", 1, 0}, {"Speakers", 0, 2}, {"Headphones", 0, 2}};
  const struct {
    const char* name;
    std::vector<ScriptedDevice> devices;
    std::optional<int> default_in, default_out;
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
  ASSERT_EQ(expected.size(), 7u);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(AudioDeviceLister(nullptr).list(TranslationSettings::defaults()), expected);
  EXPECT_EQ(AudioDeviceLister(&unavailable).list(TranslationSettings::defaults()), expected);
  const std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(AudioDeviceLister(&failing).list(TranslationSettings::defaults()), expected);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BRAIN AUDIO DEVICES ERROR: Host error [PaErrorCode -9999]\n");
}

TEST(SessionAudio, ResolutionPerModeAndItsMessages) {
  SettingsState shared;
  shared.apply(Json{{"toLanguage", "German"}});
  const TranslationSettings before = shared.copy();
  const Json usual = listing_for(usual_machine(), 0, 1);

  auto listen = resolve_session_audio_settings("testing", usual, shared.copy());
  ASSERT_TRUE(listen.settings) << listen.error;
  EXPECT_EQ(listen.settings->fields["inputDeviceId"], 0);
  EXPECT_EQ(listen.settings->fields["outputDeviceId"], 1);
  EXPECT_EQ(listen.settings->fields["toLanguage"], "German");
  auto broadcast = resolve_session_audio_settings("broadcasting", usual, shared.copy());
  ASSERT_TRUE(broadcast.settings);
  EXPECT_EQ(broadcast.settings->fields["outputDeviceId"], 3);
  EXPECT_EQ(shared.copy().fields, before.fields) << "the shared record is not changed";

  const Json no_cable = listing_for({{"Mic", 1, 0}, {"Speakers", 0, 2}}, 0, 1);
  const Json no_output = listing_for({{"Mic", 1, 0}}, 0, std::nullopt);
  const struct {
    std::string mode;
    Json listing;
    std::string error;
  } failures[] = {
      {"testing", empty_audio_devices_payload(), "No microphone was detected."},
      {"broadcasting", empty_audio_devices_payload(), "No microphone was detected."},
      {"broadcasting", no_cable, std::string(BROADCAST_NEEDS_VIRTUAL_MICROPHONE)},
      {"testing", no_output, "No speaker or headphones output was detected."},
  };
  for (const auto& f : failures) {
    const auto r = resolve_session_audio_settings(f.mode, f.listing, shared.copy());
    EXPECT_FALSE(r.settings) << f.error;
    EXPECT_EQ(r.error, f.error);
  }
}

TEST(SettingsStateGuard, ACopyNeverMixesTwoUpdates) {
  SettingsState state;
  const Json a{{"fromLanguage", "A"}, {"toLanguage", "A"}, {"latencyMode", "A"}, {"voiceMode", "A"},
               {"voice", "A"},        {"inputDeviceId", 1},  {"outputDeviceId", 1},
               {"monitorWhileBroadcasting", true}, {"monitorVolume", 0.1}, {"echoCancellation", true}};
  const Json b{{"fromLanguage", "B"}, {"toLanguage", "B"}, {"latencyMode", "B"}, {"voiceMode", "B"},
               {"voice", "B"},        {"inputDeviceId", 2},  {"outputDeviceId", 2},
               {"monitorWhileBroadcasting", false}, {"monitorVolume", 0.9}, {"echoCancellation", false}};
  state.apply(a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) state.apply(i % 2 ? a : b);
    done = true;
  });
  long mixed = 0;
  while (!done) {
    const Json copy = state.copy().to_json();
    if (copy != a && copy != b) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(ApiRoutesTest, PatchSettingsStoresPresentKeysUncheckedAndAnswersTheRecord) {
  auto r = client_->Patch("/api/settings", R"({"toLanguage":"German","foo":1})", "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"ok\":true,\"fromLanguage\":\"Auto-detect\",\"toLanguage\":\"German\",\"latencyMode\":\"lab\","
            "\"voiceMode\":\"personal\",\"voice\":\"Calm\",\"inputDeviceId\":null,\"outputDeviceId\":null,"
            "\"monitorWhileBroadcasting\":false,\"monitorVolume\":0.8,\"echoCancellation\":true}\n");

  r = client_->Patch("/api/settings", R"({"latencyMode":42,"voice":null,"inputDeviceId":"x"})", "application/json");
  const Json j = body_of(r);
  EXPECT_EQ(j["latencyMode"], 42);
  EXPECT_TRUE(j["voice"].is_null());
  EXPECT_EQ(j["inputDeviceId"], "x");

  // Bodies that are not JSON objects sent as JSON change nothing.
  for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
           {R"({"toLanguage":"French"})", "text/plain"}, {"{not json", "application/json"},
           {R"(["toLanguage"])", "application/json"}, {"", "application/json"}}) {
    EXPECT_EQ(body_of(client_->Patch("/api/settings", body, type.c_str()))["toLanguage"], "German") << body;
  }
  EXPECT_EQ(body_of(client_->Get("/api/settings/options")),
            (Json{{"sourceLanguages", {{{"value", "auto"}, {"label", "Auto-detect"}}}},
                  {"languages", {{{"value", "en"}, {"label", "English"}}}}}));
}

TEST_F(ApiRoutesTest, PatchSettingsChecksTheMonitorKeysAndStoresNothingOfARefusedPatch) {
  const struct {
    const char* body;
    int status;
    Json monitor;  // monitorWhileBroadcasting after the patch
    Json volume;   // monitorVolume after the patch
    const char* error;
  } cases[] = {
      {R"({"monitorWhileBroadcasting":true})", 200, true, 0.8, nullptr},
      {R"({"monitorVolume":0})", 200, true, 0, nullptr},
      {R"({"monitorVolume":1})", 200, true, 1, nullptr},
      {R"({"monitorVolume":0.35,"monitorWhileBroadcasting":false})", 200, false, 0.35, nullptr},
      // Each refusal leaves the record as the last accepted patch left it, the other keys included.
      {R"({"monitorWhileBroadcasting":"true","toLanguage":"German"})", 400, false, 0.35,
       "monitorWhileBroadcasting must be true or false."},
      {R"({"monitorWhileBroadcasting":1})", 400, false, 0.35, "monitorWhileBroadcasting must be true or false."},
      {R"({"monitorWhileBroadcasting":null})", 400, false, 0.35, "monitorWhileBroadcasting must be true or false."},
      {R"({"monitorVolume":1.0001})", 400, false, 0.35, "monitorVolume must be a number from 0 to 1."},
      {R"({"monitorVolume":-0.1})", 400, false, 0.35, "monitorVolume must be a number from 0 to 1."},
      {R"({"monitorVolume":"0.5"})", 400, false, 0.35, "monitorVolume must be a number from 0 to 1."},
      {R"({"monitorVolume":null,"toLanguage":"German"})", 400, false, 0.35,
       "monitorVolume must be a number from 0 to 1."},
      {R"({"monitorVolume":true})", 400, false, 0.35, "monitorVolume must be a number from 0 to 1."},
  };
  for (const auto& c : cases) {
    const auto r = client_->Patch("/api/settings", c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.error) {
      EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"error", c.error}})) << c.body;
    }
    const Json record = body_of(client_->Patch("/api/settings", "{}", "application/json"));
    EXPECT_EQ(record["monitorWhileBroadcasting"], c.monitor) << c.body;
    EXPECT_EQ(record["monitorVolume"], c.volume) << c.body;
    EXPECT_EQ(record["toLanguage"], "English") << c.body;
  }
}

TEST(SessionAudio, ABroadcastWithMonitoringGetsTheListenOutputUnlessItIsVirtual) {
  const std::vector<ScriptedDevice> only_virtual_out = {{"Mic", 1, 0}, {"CABLE Input (VB-Audio Virtual Cable)", 0, 2}};
  const struct {
    const char* name;
    std::string mode;
    std::vector<ScriptedDevice> devices;
    Json settings;
    std::optional<int> monitor;
  } cases[] = {
      {"broadcast, monitoring on", "broadcasting", usual_machine(), Json{{"monitorWhileBroadcasting", true}}, 1},
      {"the chosen Listen output", "broadcasting", usual_machine(),
       Json{{"monitorWhileBroadcasting", true}, {"outputDeviceId", 2}}, 2},
      {"monitoring off", "broadcasting", usual_machine(), Json::object(), std::nullopt},
      {"Listen never monitors", "testing", usual_machine(), Json{{"monitorWhileBroadcasting", true}}, std::nullopt},
      {"only the cable plays", "broadcasting", only_virtual_out, Json{{"monitorWhileBroadcasting", true}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SettingsState shared;
    shared.apply(c.settings);
    const auto r = resolve_session_audio_settings(c.mode, listing_for(c.devices, 0, 1, c.settings), shared.copy());
    ASSERT_TRUE(r.settings) << c.name << ": " << r.error;
    EXPECT_EQ(r.settings->monitor_output, c.monitor) << c.name;
  }
}

// The loop guard's switch is checked: a wrong type refuses the whole update.
TEST_F(ApiRoutesTest, PatchSettingsTakesOnlyABooleanEchoCancellation) {
  Json j = body_of(client_->Patch("/api/settings", R"({"echoCancellation":false,"voice":"Warm"})", "application/json"));
  EXPECT_EQ(j["echoCancellation"], false);
  EXPECT_EQ(j["voice"], "Warm");
  for (const char* body : {R"({"echoCancellation":"false","voice":"Bright"})", R"({"echoCancellation":0})",
                           R"({"echoCancellation":null})"}) {
    auto r = client_->Patch("/api/settings", body, "application/json");
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"error", "echoCancellation must be true or false."}})) << body;
  }
  j = body_of(client_->Patch("/api/settings", "{}", "application/json"));
  EXPECT_EQ(j["echoCancellation"], false);
  EXPECT_EQ(j["voice"], "Warm");
}

TEST_F(ApiRoutesTest, PatchAudioDevicesChangesOnlyTheKeysPresent) {
  Json j = body_of(client_->Patch("/api/audio/devices", R"({"inputDeviceId":0,"outputDeviceId":2})",
                                  "application/json"));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["settings"]["outputDeviceId"], 2);
  EXPECT_EQ(j["audioDevices"]["listenOutput"]["id"], 2);
  EXPECT_EQ(j["audioDevices"].size(), 10u);

  j = body_of(client_->Patch("/api/audio/devices", R"({"inputDeviceId":null})", "application/json"));
  EXPECT_TRUE(j["settings"]["inputDeviceId"].is_null());
  EXPECT_EQ(j["settings"]["outputDeviceId"], 2);
  // The other settings fields are not touched by the device route.
  j = body_of(client_->Patch("/api/audio/devices", R"({"toLanguage":"German"})", "application/json"));
  EXPECT_EQ(j["settings"]["toLanguage"], "English");

  EXPECT_EQ(body_of(client_->Get("/api/audio/devices?fresh=1"))["listenOutput"]["id"], 2);
}

TEST_F(ApiRoutesTest, OnboardingStatusFollowsTheDevices) {
  EXPECT_EQ(body_of(client_->Get("/api/onboarding/status")),
            (Json{{"scenario", "ready"},
                  {"virtualAudioInstalled", true},
                  {"hasMicrophone", true},
                  {"hasSpeaker", true},
                  {"devicesReady", true}}));
  audio_->set_available(false);
  EXPECT_EQ(body_of(client_->Get("/api/onboarding/status")),
            (Json{{"scenario", "not_ready"},
                  {"virtualAudioInstalled", false},
                  {"hasMicrophone", false},
                  {"hasSpeaker", false},
                  {"devicesReady", true}}));
  EXPECT_TRUE(hosted_requests().empty()) << "no token, no hosted call";
}

}  // namespace
}  // namespace tolkaris::api::test
