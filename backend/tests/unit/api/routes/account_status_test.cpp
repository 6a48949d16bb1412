// The account status as the desktop receives it: the private voice keys removed and the personal
// voice state derived from it.
#include <gtest/gtest.h>

#include "api_routes_fixture.h"

namespace tolkaris::api::test {
namespace {

// A non-empty ui_state or uiState goes ahead of status, and case is ignored. An unknown word such
// as "queued" gives "unverified", as does enabled without any state, while can_use alone gives
// "none".
TEST(CustomVoiceState, StateTextAndReadyFlag) {
  const struct {
    Json custom_voice;
    const char* state;
    // Needs both the state "ready" and a can_use that is the boolean true; the string "yes" is not
    // enough.
    bool ready;
    // Null when ready. Otherwise the given reason is kept, and an absent or empty one becomes
    // "missing_voice".
    Json block_reason;
  } cases[] = {
      {{{"status", "READY"}, {"can_use", true}}, "ready", true, nullptr},
      {{{"can_use", true}}, "none", false, "missing_voice"},
      {{{"enabled", true}}, "unverified", false, "missing_voice"},
      {{{"ui_state", "queued"}, {"available", true}}, "unverified", false, "missing_voice"},
      {{{"ui_state", "processing"}, {"status", "ready"}, {"can_use", true}, {"block_reason", "voice_processing"}},
       "processing",
       false,
       "voice_processing"},
      {{{"uiState", "Failed"}, {"block_reason", ""}}, "failed", false, "missing_voice"},
      {{{"ui_state", ""}, {"status", "ready"}, {"can_use", "yes"}}, "ready", false, "missing_voice"},
      {"not an object", "none", false, "missing_voice"},
  };
  for (const auto& c : cases) {
    const Json v = get_custom_voice_from_status(Json{{"custom_voice", c.custom_voice}});
    EXPECT_EQ(v, (Json{{"available", c.ready},
                       {"enabled", c.ready},
                       {"can_use", c.ready},
                       {"status", c.state},
                       {"ui_state", c.state},
                       {"uiState", c.state},
                       {"block_reason", c.block_reason}}))
        << c.custom_voice.dump();
  }
  // A status with no custom_voice entry is treated like one whose entry is not an object.
  EXPECT_EQ(get_custom_voice_from_status(Json{{"isLoggedIn", false}, {"email", nullptr}})["status"], "none");
}

TEST(AccountStatus, SanitisingRemovesPrivateKeysAndLeavesTheInputAlone) {
  const Json status{{"email", "a@b.c"},
                    {"voice_id", "v1"},
                    {"voiceId", "v1"},
                    {"custom_voice", {{"status", "ready"}, {"provider_voice_id", "p"}, {"cartesia_voice_id", "c"}}},
                    {"raw", {{"elevenlabs_voice_id", "e"}, {"plan", "x"}}}};
  const Json before = status;
  const Json safe = sanitize_user_status_for_desktop(status);
  EXPECT_EQ(status, before);
  // has_private_key looks at the top level only, so the nested objects are checked one by one.
  EXPECT_FALSE(has_private_key(safe));
  EXPECT_FALSE(has_private_key(safe["custom_voice"]));
  EXPECT_FALSE(has_private_key(safe["raw"]));
  EXPECT_EQ(safe["raw"]["plan"], "x");
  EXPECT_EQ(safe["custom_voice"]["status"], "ready");
  // Values that are not objects pass through as they are and must not make the function fail.
  EXPECT_EQ(sanitize_user_status_for_desktop(Json{{"custom_voice", "text"}, {"raw", nullptr}}),
            (Json{{"custom_voice", "text"}, {"raw", nullptr}}));
}

}  // namespace
}  // namespace tolkaris::api::test
