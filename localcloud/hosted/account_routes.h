#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"

namespace localcloud {

// The hosted account endpoints, each behind a fault key:
//   GET  /api/user/status[?fresh=1]            "user.status"       (valid access token)
//   POST /api/ai/deepgram-token                "deepgram.token"    (issues a recognition token the
//                                                                   recognition stand-in accepts)
//   POST /api/custom-voice (multipart `audio`) "voice.create"      (voice goes "processing", then
//                                                                   "ready" after the voice delay)
//   POST /api/custom-voice/enable              "voice.enable"
//   POST /api/custom-voice/delete              "voice.delete"
//   POST /api/account/delete                   "account.delete"
//   POST /api/account/change-password          "account.password"
//   GET  /api/desktop/update-policy/T/A/V      "update.policy"     (no token needed; 204 unless a
//                                                                   policy was set)
// The account status reflects the user's knobs (verified, error, voice state and switch) and carries
// the provider voice identifiers a real service would, so callers must strip them.
// Test controls: PUT /__admin/hosted/voice-delay {"delayMs"}, PUT /__admin/hosted/update-policy
// <json or null>, GET/DELETE /__admin/hosted/requests.
void register_account_routes(httplib::Server& server, CloudState& state);

// How long a created voice stays "processing" (default 1500 ms).
void set_voice_processing_delay(CloudState& state, std::chrono::milliseconds delay);

// The update policy document answered for every version; null answers 204.
void set_update_policy(CloudState& state, const nlohmann::json& policy);

// What the account endpoints received, oldest first: {"method", "path", "tokenPresent",
// "headers" (the bearer token replaced by "<redacted>"), "form" (multipart: field names, file
// name, file bytes and SHA-256 of the file)}.
std::vector<nlohmann::json> account_requests(CloudState& state);
void clear_account_requests(CloudState& state);

}  // namespace localcloud
