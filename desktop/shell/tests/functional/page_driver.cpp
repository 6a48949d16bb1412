/*
 * Sends scripts to a running program over a Unix stream socket and reads back one JSON answer per
 * script. connect() retries until the socket accepts and hands the descriptor to a PageDriver,
 * which closes it on destruction. run() writes one line and blocks for one line in return, keeping
 * surplus bytes in buffer_ for the next call; wait_until() repeats run() until the page answers
 * true.
 */
#include "page_driver.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolkaris::shell::testing {
namespace {

using namespace std::chrono_literals;

std::string read_helpers() {
  std::ifstream in(std::filesystem::path(TOLKARIS_SOURCE_DIR) / "desktop/shell/tests/functional/page_helpers.js");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<PageDriver> PageDriver::connect(const std::filesystem::path& directory, pid_t pid,
                                                std::chrono::milliseconds limit) {
  const std::filesystem::path path = directory / ("tolkaris-ui-" + std::to_string(pid) + ".sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct is zeroed and the last byte is left alone, so the path stays NUL-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt gets a fresh socket, because one whose connect failed is not reliably reusable.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return std::unique_ptr<PageDriver>(new PageDriver(fd));
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

PageDriver::PageDriver(int fd) : fd_(fd), helpers_(read_helpers()) {}

PageDriver::~PageDriver() { ::close(fd_); }

PageAnswer PageDriver::run(const std::string& body) {
  PageAnswer answer;
  // dump() escapes the newlines inside the script, so the only raw newline is the one that ends
  // the request.
  const std::string request = nlohmann::json{{"script", helpers_ + "\n" + body}}.dump() + "\n";
  for (std::size_t sent = 0; sent < request.size();) {
    // send() may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      answer.error = "the program closed its test driver socket";
      return answer;
    }
    sent += static_cast<std::size_t>(n);
  }
  // The program gives up on a script after two minutes; wait a little longer than that.
  const auto deadline = std::chrono::steady_clock::now() + 130s;
  for (auto end = buffer_.find('\n'); end == std::string::npos; end = buffer_.find('\n')) {
    // The one-second poll lets the loop recheck the deadline even when nothing arrives.
    pollfd fd{fd_, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&fd, 1, 1000) < 0) {
      answer.error = "no answer from the program";
      return answer;
    }
    // A hang-up goes on to recv(), which first drains pending bytes and then returns 0, reported
    // as a closed socket.
    if ((fd.revents & (POLLIN | POLLHUP)) == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      answer.error = "the program closed its test driver socket";
      return answer;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  const auto end = buffer_.find('\n');
  // With exceptions turned off, malformed text gives a discarded value that is not an object, so
  // it ends as "an unreadable answer".
  const nlohmann::json reply = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
  buffer_.erase(0, end + 1);
  // The key's presence decides success, so {"value":null} is a valid result.
  if (reply.is_object() && reply.contains("value")) {
    answer.ok = true;
    answer.value = reply["value"];
  } else {
    answer.error = reply.is_object() ? reply.value("error", reply.dump()) : "an unreadable answer";
  }
  return answer;
}

bool PageDriver::wait_until(const std::string& condition, std::chrono::milliseconds limit) {
  // The limit is checked only between runs: the condition is tried at least once, and a slow
  // script can overrun it. A failed run counts as not yet true.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const PageAnswer answer = run(condition);
    last_answer_ = answer.ok ? answer.value.dump() : answer.error;
    if (answer.ok && answer.value == true) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace tolkaris::shell::testing
