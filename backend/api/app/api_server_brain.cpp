#include "api/app/api_server_brain.h"

#include <iostream>

#include "api/app/app_context.h"
#include "api/app/config.h"
#include "api/app/tolkaris_certs.h"
#include "api/frame/http_frame.h"
#include "api/routes/routes.h"
#include "engine/audio/deferred_audio_layer.h"
#include "engine/audio/portaudio_layer.h"
#include "engine/support/console.h"

namespace tolkaris::api {

int run_api_server_brain() {
  try {
    configure_ssl_certificates();
    merge_dotenv(std::filesystem::current_path());
    ApiConfig config = read_config();
    // The device probe runs beside the server: the health check answers at once, and a route that
    // needs devices waits for the probe.
    engine::DeferredAudioLayer audio([]() -> engine::AudioLayer& { return engine::shared_audio_layer(); });
    auto ctx = create_app_context(std::move(config), audio);

    engine::safe_print("Tolkaris Brain-only local runtime starting");

    FrameOptions options;
    options.host = ctx->config.app_host;
    options.port = ctx->config.app_port;
    options.allowed_origins = frontend_origins();
    options.fallback_origin = fallback_origin();
    ApiServer server(options);
    register_all_routes(server, *ctx);
    if (!server.bind()) {
      std::cerr << "tolkaris-api-brain: cannot listen on " << options.host << ":" << options.port
                << " (address in use or not available)" << std::endl;
      return 1;
    }
    server.listen();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tolkaris-api-brain: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace tolkaris::api
