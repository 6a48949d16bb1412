/*
 * Plays a scripted TCP peer on a loopback port chosen by the system. One thread accepts
 * connections and gives each its own thread, which reads a request, records it, sends the scripted
 * bytes, holds the connection open and closes it. The recorded requests are shared under a mutex,
 * and an atomic flag tells the loops to end.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolkaris::shell::testing {

// A loopback TCP server that answers every connection with scripted raw bytes, so tests can
// produce answers no well-behaved HTTP server would send. It records each request it read.
class RawServer {
 public:
  // An empty answer with no hold simply closes the connection after reading the request.
  struct Script {
    std::string answer;
    // How long to keep the connection open after the answer before closing it.
    std::chrono::milliseconds hold_open{0};
  };
  using Scripter = std::function<Script(const std::string& request)>;

  // Runs on the connection threads, possibly several at once, so state the scripter shares needs
  // its own protection.
  explicit RawServer(Scripter scripter) : scripter_(std::move(scripter)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    // Port 0 lets the kernel choose, and getsockname tells which port it was. The socket already
    // listens at this point, so a client can connect as soon as the constructor returns.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The accepting thread is joined first because it alone adds to connections_; after that the
    // list can be walked without a lock.
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Returns a copy, so callers can go through it while further requests arrive.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  int count_requests_starting_with(const std::string& prefix) {
    int n = 0;
    for (const auto& r : requests()) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd fd{listener_, POLLIN, 0};
      // Wakes every 50 ms at the latest to look at stopping_ again.
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] { handle(client); });
    }
  }

  void handle(int client) {
    std::string request;
    char buffer[1024];
    // Reads up to the blank line that ends the headers and waits for no body. Two seconds of
    // silence or a closed connection ends the read early, and whatever came is still recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd fd{client, POLLIN, 0};
      if (::poll(&fd, 1, 2000) <= 0) break;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer goes out, so a client that has received it will find its
      // request in the list.
      requests_.push_back(request);
    }
    const Script script = scripter_(request);
    (void)::send(client, script.answer.data(), script.answer.size(), MSG_NOSIGNAL);
    const auto until = std::chrono::steady_clock::now() + script.hold_open;
    // Sleeps in short steps so that the destructor need not sit out a long hold.
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(client);
  }

  Scripter scripter_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Has no Content-Length, so the end of the body is marked by closing the connection.
inline const char* kHealthyAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
    "{\"ok\":true,\"runtime\":\"brain\"}\n";

}  // namespace tolkaris::shell::testing
