/*
 * Runs programs for tests and provides the ports and directories they need. A child is spawned
 * with a merged environment and its output sent to a file, which output() and wait_for_output()
 * read back while it runs. The exit status is collected by polling in wait_for_exit(), on which
 * running() and terminate() both rely, and is kept once known. Ports are probed by binding and
 * closing a socket, so a port is free when returned but not reserved.
 */
#include "support/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolkaris::testing {
namespace fs = std::filesystem;

ChildProcess::ChildProcess(const fs::path& program, Options options) {
  output_file_ = options.output_file.empty()
                     ? fs::temp_directory_path() / ("tolkaris-child-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log")
                     : options.output_file;

  // A map leaves one entry per name. Removals come before additions, so a name in both unset_env
  // and env ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into the strings of env_strings, which therefore must be complete before this loop
  // and outlive the spawn call; argv depends on args in the same way.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added: stdout must already be the file when stderr is duplicated
  // from it. The directory change comes last, so a relative output_file is opened from the test's
  // own directory.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid, which lets terminate()
  // signal -pid_ and reach the child's own children too.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  terminate();
  std::error_code ec;
  // Removes the log even when the caller chose its path, so output has to be read while the object
  // lives.
  fs::remove(output_file_, ec);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  // A process can be reaped once, so later calls must answer from the stored status.
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit(3) gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (r < 0) return std::nullopt;
    // Checked after waitpid, so a timeout of 0 still polls once, as running() needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() { return !wait_for_exit(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::terminate() {
  // After reaping, the system may reuse the pid, so no signal is sent once the exit status is
  // known.
  if (pid_ <= 0 || exit_status_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_for_exit(std::chrono::seconds(3))) {
    ::kill(-pid_, SIGKILL);
    wait_for_exit(std::chrono::seconds(3));
  }
}

std::string ChildProcess::output() const {
  std::ifstream in(output_file_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text that arrived during the final sleep, and makes a zero timeout a
  // single check.
  return output().find(text) != std::string::npos;
}

namespace {

// Binds a socket to 127.0.0.1:port (0: any port the system hands out) and closes it again; the port
// it got, or 0 when the port could not be bound.
int bind_loopback_once(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname reports the port really bound, which matters when port 0 was asked for.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

// The lowest port of the system's range for outgoing connections (32768 when it cannot be read).
int ephemeral_range_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

}  // namespace

// Signal 0 delivers nothing and just tests that the process exists. Failure with EPERM means it
// does exist, hence the check for ESRCH.
bool process_reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

int free_loopback_port() {
  // Taken below the range that outgoing connections use: a port the system handed out (bind to port
  // 0) lies in that range, where any connection a test running beside makes (the flood tests open
  // thousands) can take it before the program under test binds it.
  const int end = ephemeral_range_start();
  // With a range starting at 32768 the candidates are 22768 to 32767; 1024 keeps clear of the
  // privileged ports.
  const int begin = std::max(1024, end - 10000);
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(begin, end - 1);
  // A window of 100 ports or fewer skips the random picks and leaves the choice to the system.
  for (int attempt = 0; attempt < 200 && end - begin > 100; ++attempt) {
    if (const int port = bind_loopback_once(pick(random)); port != 0) return port;
  }
  return bind_loopback_once(0);
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
  std::string pattern = (fs::temp_directory_path() / "tolkaris-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace tolkaris::testing
