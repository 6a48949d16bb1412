/*
 * Checks how settings are stored, refused and read back, once on the state object with two threads
 * and otherwise through the HTTP routes. Patches within one test build on each other, so the order
 * of the steps matters. A refused patch answers only its error, so the record is then read with an
 * empty patch, which changes nothing and answers all of it. The last tests cover the device choice
 * and the onboarding status, which depend on the scripted audio devices as well.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api_routes_fixture.h"

namespace tolkaris::api::test {
namespace {

// A writer thread switches between two full records while this thread takes copies. The records
// differ in each of their ten fields, so a copy with fields from both equals neither and is
// counted.
TEST(SettingsStateGuard, ACopyNeverMixesTwoUpdates) {
  SettingsState state;
  const Json a{
      {"fromLanguage", "A"},  {"toLanguage", "A"},       {"latencyMode", "A"},  {"voiceMode", "A"},
      {"voice", "A"},         {"inputDeviceId", 1},      {"outputDeviceId", 1}, {"monitorWhileBroadcasting", true},
      {"monitorVolume", 0.1}, {"echoCancellation", true}};
  const Json b{
      {"fromLanguage", "B"},  {"toLanguage", "B"},        {"latencyMode", "B"},  {"voiceMode", "B"},
      {"voice", "B"},         {"inputDeviceId", 2},       {"outputDeviceId", 2}, {"monitorWhileBroadcasting", false},
      {"monitorVolume", 0.9}, {"echoCancellation", false}};
  // Applied before the writer starts; a first copy still holding the defaults would match neither
  // record and count as mixed.
  state.apply(a);
  // Read by one thread while the other writes it, so it has to be atomic. The counter below needs
  // no such care, as only this thread uses it.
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
  // The flag is set inside the thread, which may still be finishing; it has to be joined before
  // state and the thread object go away.
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(ApiRoutesTest, PatchSettingsStoresPresentKeysUncheckedAndAnswersTheRecord) {
  auto r = client_->Patch("/api/settings", R"({"toLanguage":"German","foo":1})", "application/json");
  EXPECT_EQ(r->status, 200);
  // The raw body pins the key order and the defaults, and shows that the unknown key "foo" is not
  // taken into the record.
  EXPECT_EQ(r->body,
            "{\"ok\":true,\"fromLanguage\":\"Auto-detect\",\"toLanguage\":\"German\",\"latencyMode\":\"lab\","
            "\"voiceMode\":\"personal\",\"voice\":\"Calm\",\"inputDeviceId\":null,\"outputDeviceId\":null,"
            "\"monitorWhileBroadcasting\":false,\"monitorVolume\":0.8,\"echoCancellation\":true}\n");

  // These three keys are stored whatever type they have, so code that reads them must expect a
  // number, a null or a text. The monitor keys and echoCancellation, tested below, are checked.
  r = client_->Patch("/api/settings", R"({"latencyMode":42,"voice":null,"inputDeviceId":"x"})", "application/json");
  const Json j = body_of(r);
  EXPECT_EQ(j["latencyMode"], 42);
  EXPECT_TRUE(j["voice"].is_null());
  EXPECT_EQ(j["inputDeviceId"], "x");

  // Bodies that are not JSON objects sent as JSON change nothing.
  for (const auto& [body, type] :
       std::vector<std::pair<std::string, std::string>>{{R"({"toLanguage":"French"})", "text/plain"},
                                                        {"{not json", "application/json"},
                                                        {R"(["toLanguage"])", "application/json"},
                                                        {"", "application/json"}}) {
    // "German" was stored at the start of the test and differs both from the default and from the
    // "French" sent here, so it shows that the record was neither changed nor reset.
    EXPECT_EQ(body_of(client_->Patch("/api/settings", body, type.c_str()))["toLanguage"], "German") << body;
  }
  EXPECT_EQ(body_of(client_->Get("/api/settings/options")),
            (Json{{"sourceLanguages", {{{"value", "auto"}, {"label", "Auto-detect"}}}},
                  {"languages", {{{"value", "en"}, {"label", "English"}}}}}));
}

TEST_F(ApiRoutesTest, PatchSettingsChecksTheMonitorKeysAndStoresNothingOfARefusedPatch) {
  // The rows run in order on one record. The first four are accepted and end at false and 0.35,
  // which the refusals after them must leave in place. Both ends of the range, 0 and 1, are
  // allowed, and 1.0001 is already refused. Null is refused too, so these keys cannot be cleared.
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
    // Only refusals have an error text; their body must be exactly these two keys.
    if (c.error) {
      EXPECT_EQ(body_of(r), (Json{{"ok", false}, {"error", c.error}})) << c.body;
    }
    const Json record = body_of(client_->Patch("/api/settings", "{}", "application/json"));
    EXPECT_EQ(record["monitorWhileBroadcasting"], c.monitor) << c.body;
    EXPECT_EQ(record["monitorVolume"], c.volume) << c.body;
    // Two of the refused patches also carry "German". The default still standing shows that a
    // refusal drops the valid keys along with the bad one.
    EXPECT_EQ(record["toLanguage"], "English") << c.body;
  }
}

// The loop guard's switch is checked: a wrong type refuses the whole update.
TEST_F(ApiRoutesTest, PatchSettingsTakesOnlyABooleanEchoCancellation) {
  // An accepted patch first moves both keys off their defaults, so the last lines can tell a
  // record left alone from one that was reset.
  Json j = body_of(client_->Patch("/api/settings", R"({"echoCancellation":false,"voice":"Warm"})", "application/json"));
  EXPECT_EQ(j["echoCancellation"], false);
  EXPECT_EQ(j["voice"], "Warm");
  // A text, a zero and a null could each pass for false, but only a real boolean is taken. The
  // first one also brings "Bright", which must not be stored.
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
  Json j =
      body_of(client_->Patch("/api/audio/devices", R"({"inputDeviceId":0,"outputDeviceId":2})", "application/json"));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["settings"]["outputDeviceId"], 2);
  // The device list follows the stored choice: the output with id 2 is now the one for listening.
  EXPECT_EQ(j["audioDevices"]["listenOutput"]["id"], 2);
  EXPECT_EQ(j["audioDevices"].size(), 10u);

  // A null that is present clears the input choice, while the output, absent from this patch,
  // keeps its 2.
  j = body_of(client_->Patch("/api/audio/devices", R"({"inputDeviceId":null})", "application/json"));
  EXPECT_TRUE(j["settings"]["inputDeviceId"].is_null());
  EXPECT_EQ(j["settings"]["outputDeviceId"], 2);
  // The other settings fields are not touched by the device route.
  j = body_of(client_->Patch("/api/audio/devices", R"({"toLanguage":"German"})", "application/json"));
  EXPECT_EQ(j["settings"]["toLanguage"], "English");

  // A later read with no patch still gives device 2, so the choice was stored and not only echoed
  // in the answer.
  EXPECT_EQ(body_of(client_->Get("/api/audio/devices?fresh=1"))["listenOutput"]["id"], 2);
}

TEST_F(ApiRoutesTest, OnboardingStatusFollowsTheDevices) {
  EXPECT_EQ(body_of(client_->Get("/api/onboarding/status")), (Json{{"scenario", "ready"},
                                                                   {"virtualAudioInstalled", true},
                                                                   {"hasMicrophone", true},
                                                                   {"hasSpeaker", true},
                                                                   {"devicesReady", true}}));
  // With the audio layer unavailable the three device flags turn false and the scenario becomes
  // "not_ready". devicesReady stays true, so it must not be read as a summary of the other flags.
  audio_->set_available(false);
  EXPECT_EQ(body_of(client_->Get("/api/onboarding/status")), (Json{{"scenario", "not_ready"},
                                                                   {"virtualAudioInstalled", false},
                                                                   {"hasMicrophone", false},
                                                                   {"hasSpeaker", false},
                                                                   {"devicesReady", true}}));
  // Both requests above went out without auth headers.
  EXPECT_TRUE(hosted_requests().empty()) << "no token, no hosted call";
}

}  // namespace
}  // namespace tolkaris::api::test
