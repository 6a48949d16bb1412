#include "api_harness.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <httplib.h>

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"
#include "api/routes/routes.h"
#include "support/scripted_audio_layer.h"

namespace tolkaris::fuzz {
namespace {

// A connection whose incoming bytes are the fuzz input and whose answer is kept in memory.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - offset_);
    std::memcpy(ptr, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  // Not a loopback peer, so the shutdown route refuses instead of ending the fuzzer.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "192.0.2.10";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8790;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string take_output() { return std::move(output_); }

 private:
  std::string_view input_;
  size_t offset_ = 0;
  std::string output_;
};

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
  MemoryStream stream(request);
  application().server->serve_stream(stream);
  return stream.take_output();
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
