/*
 * Serves page scripts to a test over a Unix socket, from a thread that the constructor starts.
 * serve() accepts a client, serve_client() cuts its bytes into lines, and run_request() posts each
 * script to the UI thread and waits for the outcome in a shared PendingScript. stop() ends this
 * through two signals: the stopping_ flag, and an eventfd that wakes the blocking polls.
 */
#include "page_driver_socket.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tolkaris::shell {
namespace {

using namespace std::chrono_literals;

// A script that awaits the page longer than this is abandoned, so a stuck page cannot hold a test.
constexpr auto kScriptLimit = 120s;

// One script's outcome, handed from the UI thread to the serving thread.
struct PendingScript {
  std::mutex mutex;
  std::condition_variable ready;
  // Empty until the page answers; guarded by mutex.
  std::optional<Result<nlohmann::json>> result;
};

// send() may take only part of the text, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the program.
bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path PageDriverSocket::socket_directory_from_environment() {
  const char* value = std::getenv("TOLKARIS_UI_TEST_DRIVER_DIR");
  // An unset and an empty variable both give an empty path, which the caller takes as a request
  // not to listen.
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

std::filesystem::path PageDriverSocket::socket_path(const std::filesystem::path& directory, int pid) {
  return directory / ("tolkaris-ui-" + std::to_string(pid) + ".sock");
}

Result<std::unique_ptr<PageDriverSocket>> PageDriverSocket::listen(const std::filesystem::path& directory,
                                                                   WebHost& host) {
  const std::filesystem::path path = socket_path(directory, static_cast<int>(::getpid()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte stays reserved for the terminating zero: where sun_path holds 108 bytes, as on Linux,
  // a path of 107 fits and one of 108 is refused.
  if (path.string().size() >= sizeof address.sun_path) return Failure{"Test driver socket path is too long"};
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{std::string("Cannot create the test driver socket: ") + std::strerror(errno)};
  // Owner-only before it listens: the socket runs scripts in the page with the bridge in reach.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 1) != 0) {
    // Copied first, because close() and unlink() may overwrite errno.
    const std::string text = std::strerror(errno);
    ::close(fd);
    // Without a successful bind, a file at this path belongs to something else and must stay.
    if (bound) ::unlink(path.c_str());
    return Failure{"Cannot listen on " + path.string() + ": " + text};
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return Failure{std::string("Cannot create the test driver's wake-up: ") + std::strerror(errno)};
  }
  return std::unique_ptr<PageDriverSocket>(new PageDriverSocket(fd, wake, path, host));
}

PageDriverSocket::PageDriverSocket(int listen_fd, int wake_fd, std::filesystem::path path, WebHost& host)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), path_(std::move(path)), host_(host) {
  // Started in the body, once all members are initialised, as serve() reads them at once.
  thread_ = std::thread([this] { serve(); });
}

PageDriverSocket::~PageDriverSocket() { stop(); }

// The lock is held through the join, so a second caller returns only after the thread has ended.
// The descriptors are closed after the join, while nothing polls them any more.
void PageDriverSocket::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  const std::uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and wakes the poll in serve_client() as well as
  // the one in serve().
  [[maybe_unused]] const ssize_t woken = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void PageDriverSocket::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    // Further clients wait in the listen queue until the current one has disconnected.
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_client(client);
    ::close(client);
  }
}

void PageDriverSocket::serve_client(int client) {
  std::string buffer;
  char chunk[4096];
  while (!stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // The test closed its end: wait for the next one.
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A chunk may hold several requests or part of one. Complete lines are answered in order, and
    // an unfinished rest stays in the buffer until its newline arrives.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!write_all(client, run_request(line) + "\n")) return;
    }
  }
}

std::string PageDriverSocket::run_request(const std::string& line) {
  const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  // Malformed JSON parses to a discarded value, which is not an object either. The contains() test
  // must precede the lookup, as a const object may not be indexed with a missing key.
  if (!request.is_object() || !request.contains("script") || !request["script"].is_string()) {
    return nlohmann::json{{"error", "A request is one line of JSON with a string \"script\""}}.dump();
  }
  // Shared with the callback, which may still fire after this method has given up on the script.
  auto pending = std::make_shared<PendingScript>();
  host_.post_to_ui([&host = host_, pending, script = request["script"].get<std::string>()] {
    host.run_page_script(script, [pending](const Result<nlohmann::json>& result) {
      std::lock_guard lock(pending->mutex);
      pending->result = result;
      pending->ready.notify_all();
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + kScriptLimit;
  std::unique_lock lock(pending->mutex);
  // Testing the result before each wait catches an answer that came early and ignores spurious
  // wake-ups. stop() does not notify this condition, so the 100 ms slices are what let the loop
  // see stopping_ and the deadline.
  while (!pending->result) {
    if (stopping_) return nlohmann::json{{"error", "Tolkaris is closing"}}.dump();
    if (std::chrono::steady_clock::now() > deadline) {
      return nlohmann::json{{"error", "The page did not finish the script in time"}}.dump();
    }
    pending->ready.wait_for(lock, 100ms);
  }
  const Result<nlohmann::json>& result = *pending->result;
  if (!result) return nlohmann::json{{"error", result.error()}}.dump();
  // Compact output escapes newlines inside strings, keeping the answer on one line as the protocol
  // needs. Invalid UTF-8 is replaced, where the default handler would throw on this thread.
  return nlohmann::json{{"value", result.value()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tolkaris::shell
