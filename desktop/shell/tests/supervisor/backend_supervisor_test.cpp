/*
 * Runs the backend supervisor against real child processes and checks what it starts, refuses,
 * reports and ends. The fixture steers the fake backend through environment variables and reads
 * back what it did from a JSON report and a request log. A test first picks the mode and installs
 * the program, then builds the supervisor, then starts it, because the child gets its environment
 * at the start. The child's record lives in state_, which managed_pid reads to tell whether a
 * process was started, kept or replaced.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "raw_server.h"
#include "supervisor/backend_supervisor.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolkaris::testing::eventually;
using tolkaris::testing::process_reaped;

// A file that cannot be opened gives an empty string, so a request log that was never written
// counts as no requests.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A supervisor over a throw-away resource directory, with the fake backend program installed
// where a package would put the real one, on a free loopback port.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = static_cast<std::uint16_t>(tolkaris::testing::free_loopback_port());
    // Both paths reach the backend through the environment it inherits, so they are set before a
    // test can start it.
    report_ = dir_.path() / "report.json";
    log_ = dir_.path() / "requests.log";
    ::setenv("FAKE_BACKEND_REPORT", report_.c_str(), 1);
    ::setenv("FAKE_BACKEND_LOG", log_.c_str(), 1);
    set_mode("normal");
  }

  void TearDown() override {
    // Null when a test built no supervisor or has already reset it.
    if (supervisor_) supervisor_->stop_backend();
    ::unsetenv("FAKE_BACKEND_MODE");
    ::unsetenv("FAKE_BACKEND_REPORT");
    ::unsetenv("FAKE_BACKEND_LOG");
  }

  // Affects backends started afterwards; one that is already running keeps the environment it was
  // started with.
  static void set_mode(const char* mode) { ::setenv("FAKE_BACKEND_MODE", mode, 1); }

  // The directory is relative to the resources: "resources/bin" puts the program in
  // app/resources/bin under the temporary directory.
  void install_fake(const std::string& relative = "bin") {
    fs::create_directories(resources() / relative);
    fs::copy_file(SHELL_FAKE_BACKEND_PATH, resources() / relative / kBackendProgramName,
                  fs::copy_options::overwrite_existing);
  }

  // Builds a new supervisor over the same state_ and replaces the one before, so tests call this
  // once and then go through supervisor_. The endpoint and version in the given settings are
  // overwritten; the other settings, such as the time limits, are kept.
  BackendSupervisor& supervisor(fs::path development_backend = {}, SupervisorSettings settings = {}) {
    settings.endpoint = BackendEndpoint{"127.0.0.1", port_};
    settings.app_version = "9.9.9";
    const fs::path dir = resources();
    supervisor_ = std::make_unique<BackendSupervisor>(
        state_, BackendLocator([dir]() -> Result<fs::path> { return dir; }, std::move(development_backend)), settings);
    return *supervisor_;
  }

  fs::path resources() const { return dir_.path() / "app"; }

  // Gives -1 both when no child is recorded and when the state cannot be locked because it is
  // broken.
  pid_t managed_pid() {
    auto guard = state_.lock();
    return guard && (*guard)->has_value() ? (*guard)->value().pid() : -1;
  }

  // Waits because the backend writes its report in its own time. If none appears, the expectation
  // fails and parsing the empty text then throws.
  nlohmann::json report() {
    EXPECT_TRUE(eventually([&] { return fs::exists(report_); }, 10s));
    return nlohmann::json::parse(read_text(report_));
  }

  int shutdown_requests() {
    std::istringstream in(read_text(log_));
    int n = 0;
    // Counts whole lines, so a request with anything after the path is not taken for a shutdown.
    for (std::string line; std::getline(in, line);) n += line == "POST /api/shutdown" ? 1 : 0;
    return n;
  }

  BackendEndpoint endpoint() const { return {"127.0.0.1", port_}; }

  tolkaris::testing::TempDir dir_;
  std::uint16_t port_ = 0;
  fs::path report_;
  fs::path log_;
  // Declared before supervisor_ and therefore destroyed after it.
  BackendProcessState state_;
  std::unique_ptr<BackendSupervisor> supervisor_;
};

TEST_F(SupervisorTest, StartsThePackagedBackendHiddenWithItsEnvironment) {
  install_fake();
  ::setenv("TOLKARIS_SHELL_TEST_INHERITED", "yes", 1);
  ::setenv("API_PORT", "1", 1);  // the shell's own value is overridden
  auto started = supervisor().ensure_started();
  ::unsetenv("TOLKARIS_SHELL_TEST_INHERITED");
  ::unsetenv("API_PORT");
  // The two variables are already cleared here, because a failing ASSERT leaves the test at once
  // and they would leak into later tests.
  ASSERT_TRUE(started) << started.error();
  // Comparing the dumped text checks the key order and the spacing as well as the values.
  EXPECT_EQ(started.value().to_json().dump(), R"({"running":true,"managed":true,"apiUrl":"http://127.0.0.1:)" +
                                                  std::to_string(port_) + R"(","message":"Backend started"})");

  const auto r = report();
  // Resolved with canonical so that a symbolic link in the temporary path does not make equal
  // directories differ.
  EXPECT_EQ(fs::path(r["cwd"].get<std::string>()), fs::canonical(resources() / "bin"));
  // A process whose session id equals its own pid leads its session, so it does not share the
  // session of the test.
  EXPECT_TRUE(r["sid_is_pid"].get<bool>()) << "own session, no terminal";
  EXPECT_FALSE(r["stdin_tty"].get<bool>());
  const auto& env = r["env"];
  EXPECT_EQ(env["API_HOST"], "127.0.0.1");
  EXPECT_EQ(env["API_PORT"], std::to_string(port_));
  EXPECT_EQ(env["LANG"], "en_US.UTF-8");
  EXPECT_EQ(env["LC_ALL"], "en_US.UTF-8");
  EXPECT_EQ(env["TOLKARIS_RUNTIME_MODE"], "brain");
  EXPECT_EQ(env["TOLKARIS_BRAIN_SEGMENTATION"], "1");
  EXPECT_EQ(env["TOLKARIS_APP_VERSION"], "9.9.9");
  EXPECT_EQ(env["TOLKARIS_SHELL_TEST_INHERITED"], "yes");

  const BackendStatus status = supervisor_->status();
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.managed);
  EXPECT_EQ(status.message, "Backend is running");
}

TEST_F(SupervisorTest, SecondCallAnswersAlreadyManagedWithoutStartingAnother) {
  install_fake();
  ASSERT_TRUE(supervisor().ensure_started());
  const pid_t first = managed_pid();
  auto again = supervisor_->ensure_started();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again.value().message, "Backend is already managed");
  // The message alone would not prove it; the unchanged pid shows that no second process took over
  // the record.
  EXPECT_EQ(managed_pid(), first);
}

TEST_F(SupervisorTest, UsesTheSecondPackagedCandidateUnderResources) {
  // With nothing in app/bin, the first candidate misses and the search has to go on to the second.
  install_fake("resources/bin");
  auto started = supervisor().ensure_started();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(fs::path(report()["cwd"].get<std::string>()), fs::canonical(resources() / "resources/bin"));
}

TEST_F(SupervisorTest, FallsBackToTheDevelopmentBackend) {
  // Nothing is installed under the resources, so the lookup ends at the development path, and the
  // backend runs in that program's own directory.
  auto started = supervisor(SHELL_FAKE_BACKEND_PATH).ensure_started();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(fs::path(report()["cwd"].get<std::string>()), fs::path(SHELL_FAKE_BACKEND_PATH).parent_path());
}

TEST_F(SupervisorTest, MissingProgramIsReportedWithoutStartingAnything) {
  // Both the packaged places and the development path are missing, and the error has to mention
  // both.
  auto started = supervisor(dir_.path() / "no-such-backend").ensure_started();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Backend program not found"), std::string::npos) << started.error();
  EXPECT_NE(started.error().find("development backend is unavailable"), std::string::npos) << started.error();
  EXPECT_EQ(managed_pid(), -1);
}

TEST_F(SupervisorTest, UnstartableProgramGivesTheSystemError) {
  fs::create_directories(resources() / "bin");
  // Plain text with the execute bit set: the lookup finds it, and the failure comes from the
  // attempt to run it.
  std::ofstream(resources() / "bin" / kBackendProgramName) << "not a program";
  fs::permissions(resources() / "bin" / kBackendProgramName, fs::perms::owner_all);
  auto started = supervisor().ensure_started();
  ASSERT_FALSE(started);
  // An rfind from position 0 tests for a prefix; the system's own wording after it is left open.
  EXPECT_EQ(started.error().rfind("Failed to start bundled backend: ", 0), 0U) << started.error();
  EXPECT_EQ(managed_pid(), -1);
}

TEST_F(SupervisorTest, CrashedBackendIsDroppedAndStartedAgain) {
  install_fake();
  ASSERT_TRUE(supervisor().ensure_started());
  const pid_t first = managed_pid();
  ::kill(first, SIGKILL);
  // Until the kernel reports the exit, the child still counts as starting.
  ASSERT_TRUE(eventually(
      [&] {
    siginfo_t info{};
    // WNOWAIT leaves the dead child unreaped, so that reaping it remains the supervisor's work.
    // With WNOHANG the call also returns 0 while the child is still alive, and then si_pid stays
    // 0, so the pid has to be compared too.
    return ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == first;
      },
      10s));

  auto again = supervisor_->ensure_started();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again.value().message, "Backend started");
  EXPECT_NE(managed_pid(), first);
  EXPECT_TRUE(process_reaped(first)) << "the dead child was reaped";
}

TEST_F(SupervisorTest, NeverHealthyBackendKeepsItsRecordAndIsNotStartedTwice) {
  install_fake();
  set_mode("mute");
  SupervisorSettings settings;
  // Cuts the wait for a healthy answer to one second, since this backend will not give one.
  settings.start_wait_seconds = 1;
  auto started = supervisor({}, settings).ensure_started();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Backend process started but health check did not become ready");
  const pid_t first = managed_pid();
  ASSERT_GT(first, 0);
  // The second call fails too, but the first child stays on record and no other is started beside
  // it.
  EXPECT_FALSE(supervisor_->ensure_started());
  EXPECT_EQ(managed_pid(), first);
}

TEST_F(SupervisorTest, OlderBackendIsAskedToStopItsSessionButNeverAdopted) {
  // Gives the healthy answer to every request, even the one to stop, so to the supervisor this
  // backend looks as if it refuses to go.
  testing::RawServer older([](const std::string&) { return testing::RawServer::Script{testing::kHealthyAnswer, {}}; });
  // Has to come before supervisor(), which copies port_ into the endpoint.
  port_ = older.port();
  install_fake();
  const BackendStatus status = supervisor().status();
  EXPECT_TRUE(status.running);
  // Something answers on the port, but no child is on record, so it is running without being
  // managed.
  EXPECT_FALSE(status.managed);

  auto started = supervisor_->ensure_started();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "An older Tolkaris backend is already running and could not be stopped. Quit Tolkaris completely and "
            "open it again.");
  // The space at the end of the prefix makes the path match whole.
  EXPECT_EQ(older.count_requests_starting_with("POST /api/session/stop "), 1);
  EXPECT_EQ(older.count_requests_starting_with("POST /api/shutdown "), 0);
  EXPECT_EQ(managed_pid(), -1);
  supervisor_.reset();  // the older backend is not ours to shut down in TearDown
}

TEST_F(SupervisorTest, CloseSendsOneShutdownAndWaitsForTheExit) {
  install_fake();
  ASSERT_TRUE(supervisor().ensure_started());
  // Taken before the stop, which clears the record.
  const pid_t pid = managed_pid();
  supervisor_->stop_backend();
  EXPECT_TRUE(process_reaped(pid));
  EXPECT_EQ(shutdown_requests(), 1);
  EXPECT_EQ(managed_pid(), -1);
}

TEST_F(SupervisorTest, BackendIgnoringShutdownIsTerminated) {
  install_fake();
  set_mode("ignore-shutdown");
  ASSERT_TRUE(supervisor().ensure_started());
  const pid_t pid = managed_pid();
  const auto start = std::chrono::steady_clock::now();
  supervisor_->stop_backend();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(process_reaped(pid));
  EXPECT_EQ(shutdown_requests(), 1);
  // Three seconds of shutdown probes and three of exit checks come before the termination.
  EXPECT_GE(waited, 5s);
}

TEST_F(SupervisorTest, BackendThatStopsAnsweringButNeverExitsIsEndedAfterTheBound) {
  install_fake();
  set_mode("linger");
  SupervisorSettings settings;
  // Shortens the time a backend may stay alive after it has stopped answering, which this mode
  // would otherwise use up in full.
  settings.stopped_exit_bound = 1s;
  ASSERT_TRUE(supervisor({}, settings).ensure_started());
  const pid_t pid = managed_pid();
  supervisor_->stop_backend();
  EXPECT_TRUE(process_reaped(pid));
}

TEST_F(SupervisorTest, CloseDuringTheStartWaitLeavesNoBackendBehind) {
  install_fake();
  set_mode("mute");
  auto& sup = supervisor();
  // The mute backend keeps this call waiting for health, so the stop below arrives in the middle
  // of the start.
  auto pending = std::async(std::launch::async, [&] { return sup.ensure_started(); });
  // A pid on record shows that the child exists; stopping earlier might find nothing to end.
  ASSERT_TRUE(eventually([&] { return managed_pid() > 0; }, 10s));
  const pid_t pid = managed_pid();
  sup.stop_backend();
  // The stop must cut the start wait short. The time limit makes a start that hangs fail here and
  // not block in get().
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Tolkaris is closing");
  EXPECT_TRUE(process_reaped(pid));
  // Closing is final: a later start on the same supervisor is refused and records no child.
  auto after = sup.ensure_started();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Tolkaris is closing");
  EXPECT_EQ(managed_pid(), -1);
}

TEST_F(SupervisorTest, BrokenStateIsReportedAsUnavailable) {
  install_fake();
  // Broken before the supervisor is used, so ensure_started must give up although the program is
  // installed.
  state_.mark_broken();
  auto started = supervisor().ensure_started();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Backend process state is unavailable");
  const BackendStatus status = supervisor_->status();
  EXPECT_FALSE(status.managed);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.message, "Backend is not reachable");
}

TEST_F(SupervisorTest, StartsAndStopsTheRealBackendProgram) {
  // Passed as the development backend, which is reached because nothing is installed under the
  // resources.
  auto started = supervisor(TOLKARIS_API_BRAIN_PATH).ensure_started();
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = managed_pid();
  EXPECT_TRUE(supervisor_->status().running);
  supervisor_->stop_backend();
  EXPECT_TRUE(process_reaped(pid));
  // Besides the process being gone, nothing may answer on the port any more.
  EXPECT_FALSE(probe_backend_health(endpoint()));
}

}  // namespace
}  // namespace tolkaris::shell
