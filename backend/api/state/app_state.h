#pragma once

#include <optional>
#include <string>

#include "api/frame/http_frame.h"
#include "api/hosted/hosted_proxy.h"
#include "engine/audio/audio_layer.h"

namespace tolkaris::api {

class LanguageOptions;
class SessionRegistry;
class SettingsState;

// What the application state snapshot is read from. A view for one call: the pieces outlive it.
struct AppStateSources {
  HostedEndpoint hosted;  // the account status
  const SettingsState& settings;
  SessionRegistry& sessions;
  LanguageOptions* languages;  // null: the built-in language lists
  engine::AudioLayer* audio;   // null: no audio library
};

// The start readiness check: none when a session may start, else the refusal message.
std::optional<std::string> can_start(const HostedEndpoint& hosted, const std::string& token);

// "broadcasting", "testing" or "quick_expanded" from a session status object.
std::string preview_state_for(const Json& session_status);

// The application state snapshot for a request with `token` (empty: signed out); `fresh` asks
// the hosted service for a fresh account status.
Json get_app_state_payload(const AppStateSources& from, bool fresh, const std::string& token);

}  // namespace tolkaris::api
