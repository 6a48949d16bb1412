#pragma once

#include <string>

#include "api/frame/http_frame.h"
#include "api/hosted/hosted_proxy.h"

namespace tolkaris::api {

// Identifiers of the personal voice at the speech providers; never sent to the desktop.
inline constexpr const char* PRIVATE_VOICE_KEYS[] = {
    "voiceId", "voice_id", "provider_voice_id", "cartesia_voice_id", "elevenlabs_voice_id",
};

// The signed-in user's account status from the hosted service (asked afresh when `fresh`), with
// `isLoggedIn` and `status_verified` filled in, or the failure status when the call failed.
// An empty token asks nothing and gives the signed-out failure status.
Json get_user_status_payload(const HostedEndpoint& hosted, bool fresh, const std::string& token);

// True for the failure status: one that carries an `error`.
bool account_status_failed(const Json& status);

// True when the hosted service vouched for the account (`status_verified` is true).
bool account_status_verified(const Json& status);

// A copy of the account status without the private voice keys at its top level, in
// `custom_voice` and in `raw`. The input is left unchanged.
Json sanitize_user_status_for_desktop(const Json& status);

// The personal voice state (`available`, `enabled`, `can_use`, `status`, `ui_state`, `uiState`,
// `block_reason`) derived from an account status.
Json get_custom_voice_from_status(const Json& status);

}  // namespace tolkaris::api
