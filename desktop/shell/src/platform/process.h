#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "util/result.h"

namespace tolkaris::shell::platform {

struct SpawnOptions {
  std::vector<std::string> args;                     // after the program name
  std::map<std::string, std::string> env_overrides;  // added to, or replacing in, this process's environment
  std::filesystem::path working_directory;           // empty: this process's
  bool null_stdio = false;                           // standard input, output and error on /dev/null
  bool own_session = false;                          // own session and process group, no controlling terminal
  bool search_path = false;                          // look the program up in PATH
};

// A started child process. Dropping the object leaves the process alone: it keeps running and is
// not waited for. Thread safety: one owner at a time.
class SpawnedProcess {
 public:
  enum class ExitQuery { Running, Exited, Failed };

  static Result<SpawnedProcess> spawn(const std::filesystem::path& program, const SpawnOptions& options);

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Asks, without waiting, whether the process has ended (and reaps it when it has).
  ExitQuery try_wait();
  // Waits until the process has ended; its exit code (a signal gives 128 + its number).
  int wait();
  // Waits at most `timeout`; the exit code when the process ended in time.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Ends the process and its process group at once. True when it is gone or was already gone.
  bool kill();
  [[nodiscard]] std::optional<int> exit_code() const { return exit_code_; }

 private:
  explicit SpawnedProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> exit_code_;
};

struct CapturedRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a program with captured output, ending it when it outlives `limit`.
Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env_overrides,
                                 std::chrono::milliseconds limit);

// The directory of the running executable.
Result<std::filesystem::path> executable_directory();

// The root of an installed application: the parent of `program_dir` when that is a folder named
// "bin" holding both the shell and the backend program. An error for anything else (a build tree).
Result<std::filesystem::path> installed_root(const std::filesystem::path& program_dir);

// Where the application's resource files are looked up: the installed root, else the
// executable's own folder.
Result<std::filesystem::path> resource_directory();

}  // namespace tolkaris::shell::platform
