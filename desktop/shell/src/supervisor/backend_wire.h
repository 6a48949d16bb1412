#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tolkaris::shell {

// Where the backend listens. The product uses the fixed loopback address; tests pass their own.
struct BackendEndpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8790;

  [[nodiscard]] std::string host_port() const { return host + ":" + std::to_string(port); }
  [[nodiscard]] std::string api_url() const { return "http://" + host_port(); }
};

// The two hand-written HTTP/1.1 exchanges the shell has with the backend, on a raw TCP
// connection with per-operation socket time-outs.
//
// Health: true only when the whole answer arrived before the backend closed the connection (no
// single read waiting `io_timeout`), starts with "HTTP/1.1 200" and contains "\"ok\":true".
bool probe_backend_health(const BackendEndpoint& endpoint,
                          std::chrono::milliseconds io_timeout = std::chrono::milliseconds(600));

// Sends `request_line` ("POST /api/shutdown") with an empty body and reads the answer until the
// connection closes, discarding it. Failures are silent: a backend that does not answer is simply
// not there.
void post_backend_command(const BackendEndpoint& endpoint, const std::string& request_line,
                          std::chrono::milliseconds receive_timeout = std::chrono::seconds(4),
                          std::chrono::milliseconds send_timeout = std::chrono::seconds(1));

}  // namespace tolkaris::shell
