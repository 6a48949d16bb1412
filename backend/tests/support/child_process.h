#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolkaris::testing {

// A program started by a test: its own process group, output captured to a file, always ended
// by the destructor (SIGTERM, then SIGKILL) so a failing test leaves nothing running.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env;
    std::filesystem::path cwd;
    std::filesystem::path output_file;  // stdout and stderr; empty: a temporary file
  };

  ChildProcess(const std::filesystem::path& program, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status once the process has ended within `timeout` (a signal gives 128 + number).
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();
  void terminate();  // SIGTERM, wait up to 3 s, then SIGKILL
  [[nodiscard]] std::string output() const;
  // Waits until the output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::filesystem::path output_file_;
};

// No process has this id any more: it ended and was reaped (a zombie still counts as there).
bool process_reaped(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago, below the ports outgoing connections are given.
int free_loopback_port();

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolkaris::testing
