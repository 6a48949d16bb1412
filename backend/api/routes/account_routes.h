#pragma once

#include <optional>
#include <string>

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"

namespace tolkaris::api {

// Identifiers of the personal voice at the speech providers; never sent to the desktop.
inline constexpr const char* PRIVATE_VOICE_KEYS[] = {
    "voiceId", "voice_id", "provider_voice_id", "cartesia_voice_id", "elevenlabs_voice_id",
};

// The signed-in user's account status from the hosted service (asked afresh when `fresh`), with
// `isLoggedIn` and `status_verified` filled in, or the failure status when the call failed.
// An empty token asks nothing and gives the signed-out failure status.
Json get_user_status_payload(AppContext& ctx, bool fresh, const std::string& token);

// A copy of the account status without the private voice keys at its top level, in
// `custom_voice` and in `raw`. The input is left unchanged.
Json sanitize_user_status_for_desktop(const Json& status);

// The personal voice state (`available`, `enabled`, `can_use`, `status`, `ui_state`, `uiState`,
// `block_reason`) derived from an account status.
Json get_custom_voice_from_status(const Json& status);

// The start readiness check: none when a session may start, else the refusal message.
std::optional<std::string> can_start(AppContext& ctx, const std::string& token);

// "broadcasting", "testing" or "quick_expanded" from a session status object.
std::string preview_state_for(const Json& session_status);
std::string get_preview_state(AppContext& ctx);

// The application state snapshot for a request with `token` (empty: signed out); `fresh` asks
// the hosted service for a fresh account status.
Json get_app_state_payload(AppContext& ctx, bool fresh, const std::string& token);

// GET /api/app-state, GET /api/user/status, the personal voice routes and the account routes.
void register_account_routes(ApiServer& server, AppContext& ctx);

}  // namespace tolkaris::api
