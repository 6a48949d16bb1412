#include "api/app/api_server_brain.h"

#include <iostream>

#include "api/app/stop_signals.h"
#include "api/app/tolkaris_certs.h"
#include "api/context/app_context.h"
#include "api/context/config.h"
#include "api/frame/http_frame.h"
#include "api/routes/routes.h"
#include "engine/audio/deferred_audio_layer.h"
#include "engine/audio/shared_audio_layer.h"
#include "engine/support/console.h"

namespace tolkaris::api {

int run_api_server_brain() {
  // SIGTERM and SIGINT are taken by a watcher (below) once the context exists; blocked before any
  // thread starts so that no thread ends the process on them.
  StopSignals::block();
  try {
    configure_ssl_certificates();
    merge_dotenv(std::filesystem::current_path());
    ApiConfig config = read_config();
    // The device probe runs beside the server: the health check answers at once, and a route that
    // needs devices waits for the probe.
    engine::DeferredAudioLayer audio([]() -> engine::AudioLayer& { return engine::shared_audio_layer(); });
    auto ctx = create_app_context(std::move(config), audio);
    // A shutdown that comes while the devices are still being probed ends the process once the
    // probe is done (or past its bound): a device library cut off mid-probe can leave a lock held
    // that hangs every later program that uses it. The process ends inside listen(), so `audio`
    // outlives the call.
    ctx->before_exit = [&audio] { (void)audio.wait_for_probe(); };
    // SIGTERM and SIGINT end the process as a shutdown request does. Declared after the context,
    // so the watcher is gone before the context is.
    StopSignals stop_signals([&app = *ctx] {
      app.sessions.stop_active_session();
      // A stopped session closes its hosted session on its own thread; it gets a bounded while.
      (void)app.sessions.wait_for_stopped_runners(std::chrono::seconds(5));
      if (app.before_exit) app.before_exit();
      std::_Exit(0);
    });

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
