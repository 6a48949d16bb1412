#include "api/app/api_server_brain.h"

#include <iostream>
#include <mutex>

#include "api/app/app_context.h"
#include "api/app/config.h"
#include "api/app/stop_signals.h"
#include "api/app/tolkaris_certs.h"
#include "api/frame/http_frame.h"
#include "api/routes/routes.h"
#include "engine/audio/deferred_audio_layer.h"
#include "engine/audio/portaudio_layer.h"
#include "engine/support/console.h"

namespace tolkaris::api {

int run_api_server_brain() {
  // SIGTERM and SIGINT end the process as a shutdown request does (the session stopped, a running
  // device probe let finish). Set up before any thread starts, so that every thread blocks them.
  std::mutex stop_lock;
  AppContext* running = nullptr;  // guarded by stop_lock; set while the context lives
  StopSignals stop_signals([&stop_lock, &running] {
    std::lock_guard lock(stop_lock);
    if (running != nullptr) {
      running->sessions.stop_active_session();
      if (running->before_exit) running->before_exit();
    }
    std::_Exit(0);
  });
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
    // Published to the signal watcher until the context goes (declared after it, so cleared first).
    struct Published {
      std::mutex& lock;
      AppContext*& slot;
      ~Published() {
        std::lock_guard guard(lock);
        slot = nullptr;
      }
    } published{stop_lock, running};
    {
      std::lock_guard guard(stop_lock);
      running = ctx.get();
    }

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
