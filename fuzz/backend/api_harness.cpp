#include "api_harness.h"

#include <memory>

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"
#include "api/routes/routes.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::fuzz {
namespace {

struct Application {
  testing::ScriptedAudioLayer audio;
  std::unique_ptr<api::AppContext> context;
  std::unique_ptr<api::ApiServer> server;

  Application() {
    api::ApiConfig config;
    // Port 9 on loopback: nothing listens, so every hosted call is refused at once.
    config.hosted_api_url = "http://127.0.0.1:9";
    config.deepgram_url = "ws://127.0.0.1:9/v1/listen";
    context = api::create_app_context(std::move(config), audio);
    api::FrameOptions options;
    options.allowed_origins = api::frontend_origins();
    options.fallback_origin = api::fallback_origin();
    server = std::make_unique<api::ApiServer>(options);
    api::register_all_routes(*server, *context);
  }
};

Application& application() {
  static auto* app = new Application();  // never destroyed: the fuzzer exits without unwinding
  return *app;
}

}  // namespace

std::string serve_raw(std::string_view request) {
  // Not a loopback peer, so the shutdown route refuses instead of ending the fuzzer.
  return application().server->serve_bytes(request, 4, "192.0.2.10");
}

std::string make_request(std::string_view method, std::string_view path, std::string_view extra_headers,
                         std::string_view body) {
  std::string out;
  out.reserve(body.size() + 256);
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: 127.0.0.1:8790\r\nAuthorization: Bearer fuzz-token\r\n");
  out.append(extra_headers);
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace tolkaris::fuzz
