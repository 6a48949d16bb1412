#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

#include <httplib.h>

#include "../updater/minisign_fixture.h"
#include "local_cloud.h"
#include "marked_processes.h"
#include "supervisor/backend_wire.h"
#include "support/audio_rig.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolkaris::testing::ChildProcess;
using tolkaris::testing::eventually;

// The real program in a real window on a private X server; the run leaves screenshots in
// shell-artifacts/ of the build tree.
class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(probe_backend_health(BackendEndpoint{})) << "a backend already answers on 127.0.0.1:8790";
    for (display_ = 100 + ::getpid() % 400; fs::exists("/tmp/.X" + std::to_string(display_) + "-lock"); ++display_) {
    }
    ChildProcess::Options options;
    options.args = {display(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    xvfb_ = std::make_unique<ChildProcess>("/usr/bin/Xvfb", options);
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display_)); }, 10s))
        << xvfb_->output();
    fs::create_directories(SHELL_TEST_ARTIFACTS_DIR);
    // The programs started below inherit the rig's sound server, whose default source is a plain
    // microphone (the web view lists no monitor sources as microphones).
    if (::access("/usr/bin/pulseaudio", X_OK) == 0) tolkaris::testing::AudioRig::shared();
  }

  // A new instance started by a restart is in a session of its own: end it here should the test
  // have failed before it did.
  void TearDown() override {
    for (pid_t instance; (instance = find_marked_instance(-1)) > 0;) {
      ::kill(instance, SIGTERM);
      if (!eventually([&] { return process_gone(instance); }, 20s)) ::kill(instance, SIGKILL);
      eventually([&] { return process_gone(instance); }, 5s);
    }
  }

  std::string display() const { return ":" + std::to_string(display_); }

  std::unique_ptr<ChildProcess> start_shell(const fs::path& program, std::map<std::string, std::string> env = {}) {
    ChildProcess::Options options;
    options.env = std::move(env);
    options.env.insert({{"DISPLAY", display()},
                        {"TOLKARIS_UI_CONSOLE_STDOUT", "1"},
                        {"NO_AT_BRIDGE", "1"},
                        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                        {"TOLKARIS_SHELL_TEST_RUN", run_token()}});
    // WebKit's process sandbox cannot be set up for root inside a container.
    if (::geteuid() == 0) options.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    options.unset_env = {"WAYLAND_DISPLAY"};
    return std::make_unique<ChildProcess>(program.string(), options);
  }

  void screenshot(const std::string& name) {
    const fs::path file = fs::path(SHELL_TEST_ARTIFACTS_DIR) / name;
    ChildProcess::Options options;
    options.args = {"-display", display(), "-window", "root", file.string()};
    ChildProcess shot("/usr/bin/import", options);
    ASSERT_EQ(shot.wait_for_exit(30s), 0) << shot.output();
    EXPECT_GT(fs::file_size(file), 1000U);
  }

  static pid_t started_backend_pid(const std::string& output) {
    const auto pids = started_backend_pids(output);
    return pids.empty() ? -1 : pids.front();
  }

  static std::vector<pid_t> started_backend_pids(const std::string& output) {
    static const std::regex pattern(R"(Started backend .* \(pid (\d+)\))");
    std::vector<pid_t> pids;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern); it != std::sregex_iterator(); ++it) {
      pids.push_back(static_cast<pid_t>(std::stoi((*it)[1])));
    }
    return pids;
  }

  // Marks the programs this test started, so one started by a program (a restart) is found too.
  std::string run_token() const { return "display-" + std::to_string(display_) + "-" + std::to_string(::getpid()); }

  // A live tolkaris-ui process that carries this test's mark, other than `except`.
  pid_t find_marked_instance(pid_t except) const { return tolkaris::shell::find_marked_instance(run_token(), except); }

  // Closes the window the way the desktop asks a program to end; the close hook must stop the
  // backend with one shutdown request before the window goes.
  void close_and_expect_backend_gone(ChildProcess& shell, pid_t backend) {
    ::kill(shell.pid(), SIGTERM);
    const auto code = shell.wait_for_exit(30s);
    ASSERT_TRUE(code.has_value()) << shell.output();
    EXPECT_EQ(*code, 0) << shell.output();
    EXPECT_TRUE(eventually([&] { return process_gone(backend); }, 5s))
        << "backend " << backend << " outlived the window";
    EXPECT_FALSE(probe_backend_health(BackendEndpoint{}));
    EXPECT_EQ(shell.output().find("Backend did not shut down"), std::string::npos) << shell.output();
  }

  int display_ = 0;
  std::unique_ptr<ChildProcess> xvfb_;
};

TEST_F(ShellWindowTest, PageRunsUnderTheContentPolicyAndReachesTheBackendItStarted) {
  auto shell = start_shell(TOLKARIS_UI_TESTPAGE_PATH);
  ASSERT_TRUE(shell->wait_for_output("PROBE done", 90s)) << shell->output();
  const std::string out = shell->output();
  for (
      const char* expected : {
          "PROBE bridge object",
          R"(PROBE unknown-command {"error":"string:Unknown command: no_such_command"})",
          R"(PROBE open-url-without-url {"error":"string:Command open_external_url is missing its argument url"})",
          R"(PROBE permission {"value":"authorized"})",
          R"(PROBE version {"value":"0.3.1"})",
          R"(PROBE inner-size {"value":{"width":560,"height":760}})",
          R"(PROBE ensure {"value":{"running":true,"managed":true,"apiUrl":"http://127.0.0.1:8790","message":"Backend started"}})",
          R"(PROBE health 200 {"ok":true)",
          "PROBE csp-violation connect-src http://127.0.0.1:9/other",
          "PROBE other-http refused",
          "PROBE csp-violation script-src-elem http://127.0.0.1:9/foreign.js",
          "PROBE foreign-script refused",
          R"(PROBE recorder-stop-idle {"error":"string:No voice recording is active"})",
          R"(PROBE recorder-start {"value":null})",
          "PROBE recorder-sample base64,mimeType,filename,durationSeconds audio/wav personal-voice.wav true UklGR",
          "PROBE user-media granted 1",
          "Refused navigation to https://elsewhere.invalid/page",
          "PROBE still-home /index.html",
          R"(PROBE reload-recording {"value":null})",
          "Voice recording cancelled: the page that started it is gone",
          R"(PROBE after-reload {"error":"string:No voice recording is active"})",
      }) {
    EXPECT_NE(out.find(expected), std::string::npos) << "missing: " << expected << "\n" << out;
  }
  screenshot("tolkaris-ui-testpage.png");
  const pid_t backend = started_backend_pid(out);
  ASSERT_GT(backend, 0) << out;
  close_and_expect_backend_gone(*shell, backend);
}

TEST_F(ShellWindowTest, ProgramStartsItsBackendAndStopsItWhenTheWindowCloses) {
  auto shell = start_shell(TOLKARIS_UI_PATH);
  // The embedded interface asks for the backend once its page has loaded.
  ASSERT_TRUE(shell->wait_for_output("Started backend", 90s)) << shell->output();
  ASSERT_TRUE(eventually([] { return probe_backend_health(BackendEndpoint{}); }, 30s)) << shell->output();
  std::this_thread::sleep_for(3s);  // let the interface paint its next screen for the picture
  screenshot("tolkaris-ui.png");
  const pid_t backend = started_backend_pid(shell->output());
  ASSERT_GT(backend, 0);
  close_and_expect_backend_gone(*shell, backend);
}

// An update ends with the page asking for a restart: the old instance must take its backend with
// it, or the new one meets that backend as an older one and refuses to start.
TEST_F(ShellWindowTest, RestartStopsTheBackendSoTheNewInstanceStartsItsOwn) {
  auto shell = start_shell(TOLKARIS_UI_RESTARTPAGE_PATH);
  ASSERT_TRUE(shell->wait_for_output("RESTART ensure", 90s)) << shell->output();
  const auto code = shell->wait_for_exit(60s);
  ASSERT_TRUE(code.has_value()) << shell->output();
  EXPECT_EQ(*code, 0) << shell->output();
  const std::string first_output = shell->output();
  EXPECT_NE(
      first_output.find(
          R"(RESTART ensure {"running":true,"managed":true,"apiUrl":"http://127.0.0.1:8790","message":"Backend started"})"),
      std::string::npos)
      << first_output;
  const pid_t first_backend = started_backend_pid(first_output);
  ASSERT_GT(first_backend, 0) << first_output;
  EXPECT_TRUE(eventually([&] { return process_gone(first_backend); }, 2s))
      << "the old instance left its backend running";

  // The new instance writes to the same output; its interface starts a backend of its own.
  pid_t instance = -1;
  ASSERT_TRUE(eventually([&] { return (instance = find_marked_instance(shell->pid())) > 0; }, 30s)) << first_output;
  const bool second_started = eventually([&] { return started_backend_pids(shell->output()).size() >= 2; }, 90s);
  const std::string out = shell->output();
  EXPECT_TRUE(second_started) << out;
  EXPECT_EQ(out.find("An older Tolkaris backend"), std::string::npos) << out;
  EXPECT_TRUE(eventually([] { return probe_backend_health(BackendEndpoint{}); }, 30s)) << out;

  ::kill(instance, SIGTERM);
  EXPECT_TRUE(eventually([&] { return process_gone(instance); }, 30s));
  const auto pids = started_backend_pids(shell->output());
  if (pids.size() >= 2) {
    EXPECT_TRUE(eventually([&] { return process_gone(pids[1]); }, 5s));
  }
  EXPECT_FALSE(probe_backend_health(BackendEndpoint{}));
}

// An installed copy of the shell (bin/ with the shell and the real backend) takes an update from
// the hosted stand-in through the page's bridge: the check answers the offered version, the
// package is verified, the backend it started is stopped, the new tree is renamed into place and
// the old one is kept beside it.
TEST_F(ShellWindowTest, InstalledShellInstallsASignedUpdateFromTheStandIn) {
  testing::ScratchDir scratch;
  localcloud::LocalCloudOptions cloud_options;
  cloud_options.pki_dir = scratch.path() / "pki";
  localcloud::LocalCloud cloud(cloud_options);
  cloud.start();

  auto lay_out_tree = [](const fs::path& root, const std::string& version) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "resources");
    fs::copy_file(TOLKARIS_UI_UPDATEPAGE_PATH, root / "bin/tolkaris-ui");
    fs::copy_file(TOLKARIS_API_BRAIN_PATH, root / "bin/tolkaris-api-brain");
    testing::write_file(root / "resources/VERSION", version + "\n");
  };
  const fs::path root = scratch.path() / "apps" / "tolkaris";
  lay_out_tree(root, "0.3.1");
  lay_out_tree(scratch.path() / "next", "0.3.2");
  const fs::path package = scratch.path() / "tolkaris-0.3.2.tar.gz";
  auto packed =
      platform::run_captured("tar", {"-czf", package.string(), "-C", (scratch.path() / "next").string(), "."}, {}, 60s);
  ASSERT_TRUE(packed && packed.value().exit_code == 0);

  const auto key = testing::MinisignKey::generate(scratch.path(), "release");
  httplib::Client admin(cloud.https_url());
  admin.set_ca_cert_path(cloud.pki().ca_cert.string());
  ASSERT_TRUE(admin.Put("/__admin/hosted/update-package", testing::read_file(package), "application/gzip"));
  const nlohmann::json release{{"version", "0.3.2"},
                               {"notes", "Fresh"},
                               {"form", "platforms"},
                               {"signature", testing::encode_base64(key.sign(package))}};
  ASSERT_TRUE(admin.Put("/__admin/hosted/update-release", release.dump(), "application/json"));

  auto shell = start_shell(root / "bin/tolkaris-ui", {{"TOLKARIS_UPDATER_ORIGIN", cloud.https_url()},
                                                      {"TOLKARIS_UPDATER_PUBKEY", key.setting()},
                                                      {"SSL_CERT_FILE", cloud.pki().ca_cert.string()}});
  ASSERT_TRUE(shell->wait_for_output("UPDATE done", 120s)) << shell->output();
  const std::string output = shell->output();
  EXPECT_NE(output.find("UPDATE check {\"value\":{\"rid\":"), std::string::npos) << output;
  EXPECT_NE(output.find("\"version\":\"0.3.2\""), std::string::npos) << output;
  EXPECT_NE(output.find("UPDATE install {\"value\":null}"), std::string::npos) << output;

  // The backend came from the installed tree and was stopped before the tree moved.
  const pid_t backend = started_backend_pid(output);
  ASSERT_GT(backend, 0) << output;
  EXPECT_NE(output.find(root.string() + "/bin/tolkaris-api-brain"), std::string::npos) << output;
  EXPECT_TRUE(eventually([&] { return process_gone(backend); }, 5s));
  EXPECT_EQ(testing::read_file(root / "resources/VERSION"), "0.3.2\n");
  EXPECT_EQ(testing::read_file(scratch.path() / "apps/tolkaris.previous/resources/VERSION"), "0.3.1\n");

  ::kill(shell->pid(), SIGTERM);
  EXPECT_TRUE(shell->wait_for_exit(30s).has_value()) << shell->output();
  cloud.stop();
}

}  // namespace
}  // namespace tolkaris::shell
