#pragma once

#include <functional>
#include <memory>

#include "api/context/config.h"
#include "api/hosted/hosted_proxy.h"
#include "api/state/app_state.h"
#include "api/state/session_registry.h"
#include "api/state/session_transcript.h"
#include "engine/audio/audio_layer.h"
#include "engine/net/http_client.h"

namespace tolkaris::api {

class SettingsState;     // translation settings record and its guard
class ExternalAuthSlot;  // browser sign-in hand-off slot
class LanguageOptions;   // the settings screen's language lists

// The process-wide state created at start-up and handed to every route module, which hands each
// component the pieces it uses.
struct AppContext {
  ApiConfig config;
  std::shared_ptr<net::HttpClient> hosted_session;  // the shared outbound client
  SessionRegistry sessions;
  // The newest session's transcript, kept after the session ends for export.
  LatestTranscript transcripts;
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<ExternalAuthSlot> external_auth;
  // Null: the built-in language lists.
  std::shared_ptr<LanguageOptions> languages;
  // The audio layer that device listings and sessions use (not owned); null: no audio library.
  engine::AudioLayer* audio = nullptr;
  // Run by the shutdown route just before the process ends (after the reply has gone out): waits,
  // within a bound, for work that must not be cut off, such as a device probe still running. May be
  // empty.
  std::function<void()> before_exit;

  // The hosted service the configuration names, over the shared client.
  [[nodiscard]] HostedEndpoint hosted() const;
  // The pieces the application state snapshot reads; `settings` must be set.
  [[nodiscard]] AppStateSources app_state_sources();
};

// Creates the shared outbound client and the process-wide state with their defaults, over `audio`.
std::unique_ptr<AppContext> create_app_context(ApiConfig config, engine::AudioLayer& audio);

}  // namespace tolkaris::api
