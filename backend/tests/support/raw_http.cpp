/*
 * Speaks HTTP over a bare IPv4 loopback socket, so a test chooses the exact bytes sent and sees
 * the reply unparsed. raw_http_exchange() connects, sends and gathers the reply into one string;
 * the other functions take that string apart without touching the network.
 */
#include "support/raw_http.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolkaris::testing {

// A failing socket or bind throws; only a failing connect gives -1. Both later failures close the
// descriptor first.
int raw_connect(int port, const std::string& source_ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
  // The source port is left at 0, so the bind fixes the address and the system picks the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to " + source_ip + " failed");
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_http_exchange(int port, const std::string& request, const std::string& source_ip,
                              std::chrono::milliseconds timeout) {
  const int fd = raw_connect(port, source_ip);
  // An empty result can mean a failed connect as well as a peer that sent nothing.
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // A peer that keeps the connection open holds this loop until the timeout, even after a complete
  // response.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms: the deadline can pass after the loop's check, and a negative timeout would
    // make poll wait without end.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Closed by the peer or failed; what was read so far is still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int raw_status(const std::string& response) {
  if (response.rfind("HTTP/", 0) != 0) return 0;
  const auto sp = response.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(response.c_str() + sp + 1);
}

std::vector<int> raw_statuses(const std::string& reply) {
  std::vector<int> statuses;
  std::size_t at = 0;
  // Read as a client reads: each head, then the body its Content-Length gives, none for 1xx, 204 and 304.
  while (reply.compare(at, 5, "HTTP/") == 0) {
    const auto head_end = reply.find("\r\n\r\n", at);
    // A head that was cut short is not counted.
    if (head_end == std::string::npos) break;
    // Cut out because raw_status() and raw_header() read from the start of their string.
    const std::string head = reply.substr(at, head_end + 4 - at);
    const int status = raw_status(head);
    statuses.push_back(status);
    const std::string length = raw_header(head, "Content-Length");
    const bool bodiless = status < 200 || status == 204 || status == 304;
    // A 40-byte head at 0 with Content-Length 5 puts the next response at 45.
    at = head_end + 4 + (bodiless || length.empty() ? 0 : std::stoul(length));
  }
  return statuses;
}

std::string raw_header(const std::string& response, const std::string& name) {
  const auto head_end = response.find("\r\n\r\n");
  std::string head = response.substr(0, head_end);
  std::string lower_head = head;
  std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The line break in front and the colon behind match whole names only: "Length" does not find
  // "Content-Length". Lowercasing keeps positions, so the value is cut from `head` with its case
  // intact. The first of repeated headers wins.
  std::string key = "\r\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower_head.find(key);
  if (at == std::string::npos) return {};
  auto start = at + key.size();
  while (start < head.size() && head[start] == ' ') ++start;
  const auto end = head.find("\r\n", start);
  return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Everything after the first blank line, including any later responses on the connection.
std::string raw_body(const std::string& response) {
  const auto head_end = response.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : response.substr(head_end + 4);
}

}  // namespace tolkaris::testing
