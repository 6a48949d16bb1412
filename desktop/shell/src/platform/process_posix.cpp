/*
 * Starts child processes and follows them to their end, and locates the application's own folders.
 * SpawnedProcess::spawn and run_captured both go through spawn_raw, which prepares the arguments,
 * environment, descriptors and signal state. A SpawnedProcess then tracks its child through a
 * cached exit code, set once the child has been reaped, while run_captured collects output and
 * reaps its child itself. The folder lookups build on each other, from the executable's directory
 * to the installed root to the resource directory.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/app_identity.h"

extern char** environ;

namespace tolkaris::shell::platform {
namespace fs = std::filesystem;
namespace {

// Copies the current environment without the overridden names and then appends the overrides, so
// no overridden name appears twice. With LC_ALL=C as override, an inherited LC_ALL entry is
// skipped and LC_ALL=C is added at the end.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos && overrides.count(text.substr(0, eq)) != 0) continue;
    out.push_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// Builds the null-terminated pointer array the spawn call expects. The pointers lead into
// `strings`, which must stay alive and unchanged while the array is in use.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Folds both kinds of ending into one number: exit code 3 stays 3, and death by SIGKILL (9) gives
// 137.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Spawns with optional pipes for standard output and error (-1: not captured).
Result<pid_t> spawn_raw(const fs::path& program, const SpawnOptions& options, int out_fd, int err_fd) {
  // The program's own path comes first, as argv[0] by convention.
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = merged_environment(options.env_overrides);
  auto argv = c_strings(args);
  auto envp = c_strings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.null_stdio) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (out_fd >= 0) {
    // File actions run in the order they are added. The pipe ends are duplicated onto output and
    // error here, before the closing action further down removes the originals.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  }
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  // The child gets standard input, output and error only: no socket, pipe or file of the shell
  // (GTK, WebKit and libraries open descriptors without close-on-exec) leaks into it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise a child
  // could start out deaf to SIGTERM.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGTERM);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGHUP);
  posix_spawnattr_setsigdefault(&attr, &default_signals);

  pid_t pid = -1;
  const int rc = options.search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                                     : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The spawn functions return the error number instead of setting errno.
  if (rc != 0) return Failure{std::strerror(rc)};
  return pid;
}

}  // namespace

Result<SpawnedProcess> SpawnedProcess::spawn(const fs::path& program, const SpawnOptions& options) {
  auto pid = spawn_raw(program, options, -1, -1);
  if (!pid) return Failure{pid.error()};
  SpawnedProcess process(pid.value());
  // A new session makes the child leader of its own process group, with a group id equal to its
  // pid; kill() depends on this.
  process.own_group_ = options.own_session;
  return process;
}

SpawnedProcess::ExitQuery SpawnedProcess::try_wait() {
  // Once reaped, the pid may be reused by another process, so it must not be waited for again.
  if (exit_code_) return ExitQuery::Exited;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return ExitQuery::Running;
  if (r == pid_) {
    exit_code_ = decode_status(status);
    return ExitQuery::Exited;
  }
  return ExitQuery::Failed;
}

// Blocks until the child ends, retrying when a signal interrupts the wait. The result is cached,
// so later calls return at once.
int SpawnedProcess::wait() {
  while (!exit_code_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_code_ = decode_status(status);
    } else if (r < 0 && errno != EINTR) {
      // Someone else reaped it; it is gone either way.
      exit_code_ = -1;
    }
  }
  return *exit_code_;
}

// Polls every 10 ms. The state is asked before the clock, so even a zero timeout notices a child
// that has already ended. A failed query gives -1, the same value wait() uses.
std::optional<int> SpawnedProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const ExitQuery q = try_wait();
    if (q == ExitQuery::Exited) return exit_code_;
    if (q == ExitQuery::Failed) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool SpawnedProcess::kill() {
  if (exit_code_) return true;
  // The process group goes too, so helpers the process started do not outlive it.
  const int rc = own_group_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
  // The signal was delivered, but the child is not reaped here; try_wait() or wait() does that.
  if (rc == 0) return true;
  // Already gone (a zombie still counts as present for kill, so ESRCH means reaped elsewhere).
  return errno == ESRCH || try_wait() == ExitQuery::Exited;
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env_overrides,
                                 std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Failure{std::strerror(errno)};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved because the close calls below may overwrite errno.
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Failure{std::strerror(e)};
  }
  SpawnOptions options;
  options.args = args;
  options.env_overrides = env_overrides;
  options.search_path = true;
  // The child leads its own group, so a timeout can end it together with its helpers.
  options.own_session = true;
  // The child gets its own copies of the write ends, so the parent closes both straight after. If
  // it kept one open, the read loop would never see end of file.
  auto pid = spawn_raw(program, options, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Failure{pid.error()};
  }

  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish its output.
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond left truncates to zero and counts as timed out.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout also lands here, and the deadline test at the top then ends the loop.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (timed_out) ::kill(-pid.value(), SIGKILL);
  int status = 0;
  // Reaping also follows a kill, so no zombie is left behind.
  while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    return Failure{program + " did not finish within " + std::to_string(limit.count() / 1000) + " s"};
  }
  run.exit_code = decode_status(status);
  return run;
}

Result<fs::path> executable_directory() {
  std::error_code ec;
  // The kernel's link names the running binary whatever the working directory or argv[0].
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failure{"Cannot find the application directory: " + ec.message()};
  if (!exe.has_parent_path()) return Failure{"Cannot find the application directory"};
  return exe.parent_path();
}

Result<fs::path> installed_root(const fs::path& program_dir) {
  std::error_code ec;
  // For example, /opt/app/bin holding both programs gives /opt/app. The error_code overloads make
  // a missing or unreadable file count as absent instead of throwing.
  if (program_dir.filename() == "bin" && program_dir.has_parent_path() &&
      fs::is_regular_file(program_dir / identity::kExecutableName, ec) &&
      fs::is_regular_file(program_dir / kBackendProgramName, ec)) {
    return program_dir.parent_path();
  }
  return Failure{program_dir.string() + " is not the bin folder of an installed Tolkaris"};
}

Result<fs::path> resource_directory() {
  auto dir = executable_directory();
  if (!dir) return dir;
  // Failing to find an installed root is expected in a build tree, so that error is dropped in
  // favour of the executable's folder.
  if (auto root = installed_root(dir.value())) return root;
  return dir;
}

}  // namespace tolkaris::shell::platform
