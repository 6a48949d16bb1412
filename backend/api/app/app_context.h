#pragma once

#include <memory>

#include "api/app/config.h"
#include "api/state/session_registry.h"
#include "engine/audio/audio_layer.h"
#include "engine/net/http_client.h"

namespace tolkaris::api {

class SettingsState;         // translation settings record and its guard
class ExternalAuthSlot;      // browser sign-in hand-off slot

// The process-wide state created at start-up and handed to every route module.
struct AppContext {
  ApiConfig config;
  std::shared_ptr<net::HttpClient> hosted_session;  // the shared outbound client
  SessionRegistry sessions;
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<ExternalAuthSlot> external_auth;
  // The audio layer that device listings and sessions use (not owned); null: no audio library.
  engine::AudioLayer* audio = nullptr;
};

// Creates the shared outbound client and the process-wide state with their defaults, over `audio`.
std::unique_ptr<AppContext> create_app_context(ApiConfig config, engine::AudioLayer& audio);

}  // namespace tolkaris::api
