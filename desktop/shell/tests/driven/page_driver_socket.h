#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/web_host.h"
#include "util/result.h"

namespace tolkaris::shell {

// Lets a functional test drive the page of a real window: a Unix socket (owner-only) on which each
// request line {"script": "<async function body>"} runs in the page and each answer line is
// {"value": <JSON result>} or {"error": "<text>"}. One client at a time, one request at a time.
// Only the test builds of the program carry it, and they listen only when a test names a folder for
// it (see socket_directory_from_environment()).
// Thread safety: stop() from any thread; the serving thread only posts scripts to the UI thread.
class PageDriverSocket {
 public:
  // The folder named by TOLKARIS_UI_TEST_DRIVER_DIR, or empty when the variable is not set.
  static std::filesystem::path socket_directory_from_environment();
  // The socket this process listens on inside `directory`; a restarted instance gets its own.
  static std::filesystem::path socket_path(const std::filesystem::path& directory, int pid);

  static Result<std::unique_ptr<PageDriverSocket>> listen(const std::filesystem::path& directory, WebHost& host);
  ~PageDriverSocket();
  PageDriverSocket(const PageDriverSocket&) = delete;
  PageDriverSocket& operator=(const PageDriverSocket&) = delete;

  // Ends the serving thread within about a tenth of a second and removes the socket; idempotent.
  // Not from the serving thread.
  void stop();

 private:
  PageDriverSocket(int listen_fd, int wake_fd, std::filesystem::path path, WebHost& host);
  void serve();
  void serve_client(int client);
  std::string run_request(const std::string& line);

  int listen_fd_;
  int wake_fd_;
  std::filesystem::path path_;
  WebHost& host_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tolkaris::shell
