#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolkaris::testing {

// A loopback TCP relay to 127.0.0.1:`target_port`, so a test can make a service unreachable in the
// middle of a session: close_port() resets every relayed connection and closes the port (new
// connections are refused); reopen() listens on the same port again. Thread-safe.
class TcpRelay {
 public:
  explicit TcpRelay(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] int port() const { return port_; }
  void close_port();
  void reopen();

 private:
  void listen_on_port();
  void accept_loop(int listener);
  void pump(int client, int upstream);

  int target_port_;
  int port_ = 0;
  std::mutex mutex_;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<int> relayed_;  // both ends of every live relayed connection
  std::vector<std::thread> pumps_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tolkaris::testing
