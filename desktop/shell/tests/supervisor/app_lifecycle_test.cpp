/*
 * Checks that leaving or restarting the application ends the backend process first, and that a
 * restart which fails early ends nothing. Each test starts a real child process in SetUp, wires
 * the application operations to hooks that only record their calls, and then compares the recorded
 * values with the state of the child.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/app_lifecycle.h"
#include "support/child_process.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolkaris::testing::process_reaped;

// The page's exit and restart over the real supervisor, which manages the fake backend program on
// a free loopback port.
class AppLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_BACKEND_MODE", "normal", 1);
    // The program must be in place before ensure_started, which looks for it under this directory.
    fs::create_directories(dir_.path() / "bin");
    fs::copy_file(SHELL_FAKE_BACKEND_PATH, dir_.path() / "bin" / kBackendProgramName);
    SupervisorSettings settings;
    settings.endpoint =
        BackendEndpoint{"127.0.0.1", static_cast<std::uint16_t>(tolkaris::testing::free_loopback_port())};
    settings.app_version = "9.9.9";
    // A local copy, so that the locator's lambda holds its own path and not the fixture.
    const fs::path dir = dir_.path();
    supervisor_ = std::make_unique<BackendSupervisor>(
        backend_state_, BackendLocator([dir]() -> Result<fs::path> { return dir; }, {}), settings);
    auto started = supervisor_->ensure_started();
    ASSERT_TRUE(started) << started.error();
    // The pid is noted while the backend runs, because the tests need it after the stop. Reading
    // the record's value relies on the start having succeeded, hence the ASSERT before it.
    auto guard = backend_state_.lock();
    backend_pid_ = (*guard)->value().pid();
  }

  void TearDown() override {
    supervisor_->stop_backend();
    ::unsetenv("FAKE_BACKEND_MODE");
  }

  bool backend_answers() { return probe_backend_health(supervisor_->settings().endpoint); }

  // Hooks that record what happened, and whether the backend still answered when it did.
  LifecycleHooks hooks(Result<fs::path> program) {
    // The result is handed back as it is, so a test can pass a Failure to make the program lookup
    // fail.
    return LifecycleHooks{[program] { return program; },
                          [this](const fs::path& started) -> Status {
                            started_ = started;
                            // Probed inside the hook, since only an answer taken at this moment
                            // shows whether the old backend was gone before the new instance
                            // started.
                            backend_answered_at_start_ = backend_answers();
                            return done();
                          },
                          [this](int code) { quit_code_ = code; }};
  }

  // Members are destroyed in reverse order, so the supervisor goes before the state it was built
  // over, and the directory goes last.
  tolkaris::testing::TempDir dir_;
  BackendProcessState backend_state_;
  std::unique_ptr<BackendSupervisor> supervisor_;
  VoiceRecordingState recording_state_;
  VoiceRecorder recorder_{recording_state_, [] { return create_platform_audio_capture(); }};
  pid_t backend_pid_ = -1;
  std::optional<fs::path> started_;
  // Starts as true so that the restart test also fails if the start hook never runs.
  bool backend_answered_at_start_ = true;
  std::optional<int> quit_code_;
};

TEST_F(AppLifecycleTest, RestartStopsTheBackendBeforeTheNewInstanceStarts) {
  auto app = make_app_operations(recorder_, *supervisor_, hooks(fs::path("/opt/tolkaris/bin/tolkaris-ui")));
  ASSERT_TRUE(app.restart());
  EXPECT_EQ(started_, fs::path("/opt/tolkaris/bin/tolkaris-ui"));
  EXPECT_FALSE(backend_answered_at_start_) << "the new instance would meet the old backend";
  EXPECT_TRUE(process_reaped(backend_pid_));
  EXPECT_EQ(quit_code_, 0);
}

TEST_F(AppLifecycleTest, ExitStopsTheBackendThenQuitsWithTheCode) {
  auto app = make_app_operations(recorder_, *supervisor_, hooks(fs::path("unused")));
  app.exit(3);
  EXPECT_FALSE(backend_answers());
  EXPECT_TRUE(process_reaped(backend_pid_));
  EXPECT_EQ(quit_code_, 3);
  // The start hook was not called: an exit launches no program.
  EXPECT_FALSE(started_);
}

// The window closed while an exit is still stopping the backend: the close hook must not let the
// window go before the backend is gone.
TEST_F(AppLifecycleTest, CloseDuringExitWaitsUntilTheBackendIsGone) {
  auto app = make_app_operations(recorder_, *supervisor_, hooks(fs::path("unused")));
  std::thread exiting([&] { app.exit(0); });
  // Gives the other thread time to enter its own stop, so that the two stops overlap.
  std::this_thread::sleep_for(50ms);
  supervisor_->stop_backend();
  // Checked before the join: the second stop_backend must itself have waited for the child,
  // whichever thread ended it.
  EXPECT_TRUE(process_reaped(backend_pid_));
  exiting.join();
}

TEST_F(AppLifecycleTest, RestartThatCannotFindItsProgramKeepsEverythingRunning) {
  auto app =
      make_app_operations(recorder_, *supervisor_, hooks(Failure{"/opt/tolkaris/bin/tolkaris-ui is not executable"}));
  Status restarted = app.restart();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "Failed to restart Tolkaris: /opt/tolkaris/bin/tolkaris-ui is not executable");
  // The lookup failed before the stop, so the backend still answers and neither the start hook nor
  // the quit hook has run.
  EXPECT_TRUE(backend_answers());
  EXPECT_FALSE(quit_code_);
  EXPECT_FALSE(started_);
}

}  // namespace
}  // namespace tolkaris::shell
