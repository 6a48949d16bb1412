/*
 * Forwards bytes between clients of a loopback port and a target port on the same host, with one
 * thread accepting and one pump thread for each connection. Both sockets of a connection stay
 * listed in relayed_ until their pump removes and closes them. Closing the port only shuts the
 * sockets down, which wakes the threads blocked on them.
 */
#include "support/tcp_relay.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolkaris::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Closing with a zero linger sends a reset, as a vanished peer would.
void reset(int fd) {
  // The descriptor is shut down but not closed, because its pump still uses it and closes it
  // itself.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

TcpRelay::TcpRelay(int target_port) : target_port_(target_port) { listen_on_port(); }

TcpRelay::~TcpRelay() {
  stopping_ = true;
  close_port();
  // The acceptor, the only thread that adds pumps, has been joined by now. Holding mutex_ here
  // would deadlock, since a pump takes it on its way out.
  for (auto& t : pumps_) t.join();
}

void TcpRelay::listen_on_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // port_ is 0 the first time, so the system picks a free port, read back below; a reopen binds
  // that same number again.
  sockaddr_in addr = loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("relay cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  std::lock_guard lock(mutex_);
  listener_ = fd;
  acceptor_ = std::thread([this, fd] { accept_loop(fd); });
}

void TcpRelay::close_port() {
  std::thread acceptor;
  {
    std::lock_guard lock(mutex_);
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    for (int fd : relayed_) reset(fd);
    acceptor = std::move(acceptor_);
  }
  // Joined without the lock, because accept_loop() may be waiting for mutex_ to register a
  // connection.
  if (acceptor.joinable()) acceptor.join();
  std::lock_guard lock(mutex_);
  // Closed only after the join, so the acceptor never calls accept4 on a reused descriptor number.
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void TcpRelay::reopen() { listen_on_port(); }

void TcpRelay::accept_loop(int listener) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;  // the port was closed
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = loopback(target_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
      ::close(upstream);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    relayed_.push_back(client);
    relayed_.push_back(upstream);
    pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
  }
}

void TcpRelay::pump(int client, int upstream) {
  std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{upstream, POLLIN, 0}};
  std::array<char, 16384> buffer{};
  bool open = true;
  while (open && !stopping_) {
    // The 200 ms timeout bounds how long an idle pump takes to notice stopping_.
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < 2 && open; ++i) {
      // A hang-up or error also passes this test; recv then returns 0 or less and ends the pump.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0 || ::send(fds[1 - i].fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
    }
  }
  // Unlisting and closing under one lock keeps close_port() from resetting a number that already
  // belongs to another socket.
  std::lock_guard lock(mutex_);
  for (int fd : {client, upstream}) {
    relayed_.erase(std::remove(relayed_.begin(), relayed_.end(), fd), relayed_.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace tolkaris::testing
