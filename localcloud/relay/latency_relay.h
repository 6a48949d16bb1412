#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace localcloud {

// A TCP forwarder that makes a loopback service look far away: every chunk read on one side is
// written to the other side half a round trip later (plus a random jitter of up to `jitter`, never
// reordering a direction), so a TLS handshake and every request and answer pay real round trips.
// A connection's first bytes from the client wait one round trip more, for the TCP handshake that
// the loopback connect did not pay. A half-close is passed on after the data before it; a reset or
// error closes both sides.
// Thread safety: start() and stop() from the owner; set_delay() and the getters from any thread.
class LatencyRelay {
 public:
  struct Options {
    std::string listen_host = "127.0.0.1";
    int listen_port = 0;  // 0 picks a free port
    std::string target_host = "127.0.0.1";
    int target_port = 0;
    std::chrono::milliseconds round_trip{0};
    std::chrono::milliseconds jitter{0};
  };

  explicit LatencyRelay(Options options);
  ~LatencyRelay();
  LatencyRelay(const LatencyRelay&) = delete;
  LatencyRelay& operator=(const LatencyRelay&) = delete;

  void start();
  // Closes the listener and every relayed connection; idempotent.
  void stop();

  // Applies to chunks read from now on.
  void set_delay(std::chrono::milliseconds round_trip, std::chrono::milliseconds jitter = {});

  [[nodiscard]] int port() const;
  // Connections accepted so far.
  [[nodiscard]] long connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace localcloud
