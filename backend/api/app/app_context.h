#pragma once

#include <memory>

#include "api/app/config.h"
#include "api/state/session_registry.h"
#include "engine/net/http_client.h"

namespace tolkaris::api {

class SettingsState;         // translation settings record and its guard
class ExternalAuthSlot;      // browser sign-in hand-off slot
class AudioDeviceLister;     // device listing through the audio layer

// The process-wide state created at start-up and handed to every route module.
struct AppContext {
  ApiConfig config;
  std::shared_ptr<net::HttpClient> hosted_session;  // the shared outbound client
  SessionRegistry sessions;
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<ExternalAuthSlot> external_auth;
  std::shared_ptr<AudioDeviceLister> audio_devices;
};

// Creates the shared outbound client and the process-wide state with their defaults.
std::unique_ptr<AppContext> create_app_context(ApiConfig config);

}  // namespace tolkaris::api
