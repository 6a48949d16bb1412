/*
 * Builds the process-wide context and bundles its parts for code that calls the hosted service or
 * reads the application state.
 */
#include "api/context/app_context.h"

#include "api/state/external_auth_slot.h"
#include "api/state/language_options.h"
#include "api/state/settings_state.h"

namespace tolkaris::api {

HostedEndpoint AppContext::hosted() const {
  return HostedEndpoint{config.hosted_api_url, config.app_version, hosted_session, config.brain_connections_reused};
}

AppStateSources AppContext::app_state_sources() {
  return AppStateSources{hosted(), *settings, sessions, languages.get(), audio};
}

std::unique_ptr<AppContext> create_app_context(ApiConfig config, engine::AudioLayer& audio) {
  auto ctx = std::make_unique<AppContext>();
  ctx->config = std::move(config);
  net::HttpClientOptions pool;
  pool.reuse_connections = true;
  pool.max_host_connections = 16;
  pool.max_total_connections = 16 * 16;
  ctx->hosted_session = std::make_shared<net::HttpClient>(pool);
  ctx->settings = std::make_shared<SettingsState>();
  ctx->external_auth = std::make_shared<ExternalAuthSlot>();
  // hosted() reads the configuration and the shared client from the context, so both must be
  // filled in before this call.
  ctx->languages = hosted_language_options(ctx->hosted());
  // Only the address is kept, so the caller's audio layer must outlive the context.
  ctx->audio = &audio;
  return ctx;
}

}  // namespace tolkaris::api
