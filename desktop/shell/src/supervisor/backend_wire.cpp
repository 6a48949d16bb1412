/*
 * Speaks just enough HTTP/1.1 over a plain IPv4 socket for one request per connection. Both
 * exchanges connect, set the socket time-outs, send the request and read until the peer closes.
 * Because the request asks for "Connection: close", the end of the stream marks the end of the
 * answer and no length has to be parsed.
 */
#include "supervisor/backend_wire.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tolkaris::shell {
namespace {

// Sole owner of one descriptor, with -1 for none. It can be moved but not copied, so the
// descriptor is closed once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Without resetting the source, both destructors would close the same number, which might by
  // then belong to another file.
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An ordinary blocking connect with no time-out of its own.
Socket connect_to(const BackendEndpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  // inet_pton takes only a numeric IPv4 address, so a host name such as "localhost" ends as an
  // invalid socket.
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) return Socket(-1);
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  int rc = 0;
  do {
    rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Socket(-1);
  return socket;
}

// Failures to set a time-out are ignored: the exchange then simply waits longer.
void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // The microseconds part must stay below one million, hence the split: 600 ms becomes 0 s and
  // 600000 µs, 4000 ms becomes 4 s and 0 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a SIGPIPE that could end the shell.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer closes the connection; false on any read failure, time-out included.
bool read_to_close(int fd, std::string& out) {
  char buffer[4096];
  while (true) {
    // The time-out applies to each recv, so a peer that keeps sending small pieces can make the
    // whole read last longer.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool probe_backend_health(const BackendEndpoint& endpoint, std::chrono::milliseconds io_timeout) {
  Socket socket = connect_to(endpoint);
  if (!socket.valid()) return false;
  set_timeout(socket.fd(), SO_RCVTIMEO, io_timeout);
  set_timeout(socket.fd(), SO_SNDTIMEO, io_timeout);
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: " + endpoint.host_port() + "\r\nConnection: close\r\n\r\n";
  if (!send_all(socket.fd(), request)) return false;
  std::string answer;
  if (!read_to_close(socket.fd(), answer)) return false;
  // The body is matched as text, so "ok" followed by a colon, a space and true would not count as
  // healthy.
  return answer.size() >= 12 && answer.compare(0, 12, "HTTP/1.1 200") == 0 &&
         answer.find("\"ok\":true") != std::string::npos;
}

void post_backend_command(const BackendEndpoint& endpoint, const std::string& request_line,
                          std::chrono::milliseconds receive_timeout, std::chrono::milliseconds send_timeout) {
  Socket socket = connect_to(endpoint);
  if (!socket.valid()) return;
  set_timeout(socket.fd(), SO_RCVTIMEO, receive_timeout);
  set_timeout(socket.fd(), SO_SNDTIMEO, send_timeout);
  const std::string request = request_line + " HTTP/1.1\r\nHost: " + endpoint.host_port() +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (!send_all(socket.fd(), request)) return;
  // Although the answer is dropped, reading it makes the call last until the backend closes the
  // connection or a read fails.
  std::string ignored;
  (void)read_to_close(socket.fd(), ignored);
}

}  // namespace tolkaris::shell
