#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "hosted/account_routes.h"
#include "local_cloud.h"
#include "marked_processes.h"
#include "page_driver.h"
#include "supervisor/backend_wire.h"
#include "support/audio_rig.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PageDriver;
using tolkaris::testing::AudioRig;
using tolkaris::testing::ChildProcess;
using tolkaris::testing::eventually;
using tolkaris::testing::TempDir;

constexpr const char* kPassword = "journey-password";

std::string captured(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

ChildProcess::Options with_args(std::vector<std::string> args) {
  ChildProcess::Options options;
  options.args = std::move(args);
  return options;
}

std::string base64_of_file(const fs::path& file) {
  std::string text = captured("base64 -w0 '" + file.string() + "'");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A JavaScript string literal.
std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

// A new user's whole way through the real program in a real window: sign-in, onboarding, a personal
// voice recorded with the shell's own recorder, a Listen and a Broadcast session, the account
// screen, and last an offered update. The stand-ins run in this process on the port the program's
// interface was built for; the program starts the real backend, which hears the audio rig. The page
// is driven through the program's test driver socket, and each step leaves a picture of the whole
// screen in shell-artifacts/journey/.
class JourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TOLKARIS_UI_JOURNEY_PATH).empty()) {
      GTEST_SKIP() << "the journey build of tolkaris-ui is missing: install the interface's packages (npm ci in "
                      "desktop/ui) and build again";
    }
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/import", "/usr/bin/pulseaudio", "/usr/bin/espeak-ng"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_FALSE(probe_backend_health(BackendEndpoint{})) << "a backend already answers on 127.0.0.1:8790";
    artifacts_ = fs::path(SHELL_TEST_ARTIFACTS_DIR) / "journey";
    fs::create_directories(artifacts_);
    start_display();
    AudioRig::shared();

    localcloud::LocalCloudOptions options;
    options.https_port = TOLKARIS_JOURNEY_CLOUD_PORT;
    options.pki_dir = work_.path() / "pki";
    cloud_ = std::make_unique<localcloud::LocalCloud>(options);
    ASSERT_NO_THROW(cloud_->start()) << "the stand-ins need port " << TOLKARIS_JOURNEY_CLOUD_PORT;
    localcloud::set_voice_processing_delay(cloud_->state(), 300ms);

    install_root_ = work_.path() / "install" / "tolkaris";
    ASSERT_NO_FATAL_FAILURE(install_tree(install_root_));
    // The updater's signing key: the program is told it at start, the update stage signs with it.
    keys_ = work_.path() / "keys";
    fs::create_directories(keys_);
    if (::access("/usr/bin/minisign", X_OK) == 0) {
      ChildProcess keygen("/usr/bin/minisign", with_args({"-G", "-W", "-p", (keys_ / "update.pub").string(), "-s",
                                                          (keys_ / "update.key").string()}));
      ASSERT_EQ(keygen.wait_for_exit(30s), 0) << keygen.output();
    }

    speech_ = work_.path() / "speech.wav";
    ChildProcess speak("/usr/bin/espeak-ng",
                       with_args({"-s", "150", "-w", speech_.string(),
                                  "Good morning everyone. Today we look at the results of the quarter. "
                                  "Please ask your questions at the end."}));
    ASSERT_EQ(speak.wait_for_exit(30s), 0) << speak.output();
  }

  void TearDown() override {
    if (HasFailure() && xvfb_) screenshot("failed");
    if (HasFailure() && shell_) std::ofstream(artifacts_ / "failed-tolkaris-ui.log") << shell_->output();
    driver_.reset();
    for (pid_t instance; (instance = find_marked_instance()) > 0;) {
      ::kill(instance, SIGTERM);
      if (!eventually([&] { return process_gone(instance); }, 20s)) ::kill(instance, SIGKILL);
      eventually([&] { return process_gone(instance); }, 5s);
    }
    shell_.reset();
    if (cloud_) cloud_->stop();
  }

  // An installed tree as a package lays it out: the program and its backend side by side in bin/.
  static void install_tree(const fs::path& root) {
    fs::create_directories(root / "bin");
    fs::copy_file(TOLKARIS_UI_JOURNEY_PATH, root / "bin/tolkaris-ui");
    fs::copy_file(TOLKARIS_API_BRAIN_PATH, root / "bin/tolkaris-api-brain");
  }

  void start_display() {
    for (display_ = 100 + ::getpid() % 400; fs::exists("/tmp/.X" + std::to_string(display_) + "-lock"); ++display_) {
    }
    xvfb_ = std::make_unique<ChildProcess>("/usr/bin/Xvfb",
                                           with_args({display(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display_)); }, 10s))
        << xvfb_->output();
  }

  std::string display() const { return ":" + std::to_string(display_); }
  std::string run_token() const { return "journey-" + std::to_string(display_) + "-" + std::to_string(::getpid()); }

  // A live tolkaris-ui that carries this test's mark (a restarted one too), other than `except`.
  pid_t find_marked_instance(pid_t except = -1) const {
    return tolkaris::shell::find_marked_instance(run_token(), except);
  }

  void start_program() {
    const auto& pki = cloud_->pki();
    ChildProcess::Options options;
    options.env = {{"DISPLAY", display()},
                   {"TOLKARIS_UI_CONSOLE_STDOUT", "1"},
                   {"NO_AT_BRIDGE", "1"},
                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                   {"TOLKARIS_SHELL_TEST_RUN", run_token()},
                   {"TOLKARIS_UI_TEST_DRIVER_DIR", work_.path().string()},
                   // A home of its own: no stored sign-in or onboarding from another run.
                   {"HOME", (work_.path() / "home").string()},
                   {"XDG_DATA_HOME", (work_.path() / "home/data").string()},
                   {"XDG_CACHE_HOME", (work_.path() / "home/cache").string()},
                   {"XDG_CONFIG_HOME", (work_.path() / "home/config").string()},
                   // The web view accepts the stand-ins' certificate; the backend trusts their CA.
                   {"TOLKARIS_DEV_TRUST_CA", pki.server_cert.string()},
                   {"SSL_CERT_FILE", pki.ca_cert.string()},
                   {"CURL_CA_BUNDLE", pki.ca_cert.string()},
                   {"HOSTED_API_URL", cloud_->https_url()},
                   {"TOLKARIS_DEEPGRAM_URL", cloud_->recognition_url()},
                   {"TOLKARIS_PERF_TRACE", "0"}};
    // WebKit's process sandbox cannot be set up for root inside a container.
    if (::geteuid() == 0) options.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    options.unset_env = {"WAYLAND_DISPLAY"};
    if (fs::exists(keys_ / "update.pub")) {
      options.env["TOLKARIS_UPDATER_ORIGIN"] = cloud_->https_url();
      options.env["TOLKARIS_UPDATER_PUBKEY"] = base64_of_file(keys_ / "update.pub");
    }
    shell_ = std::make_unique<ChildProcess>(install_root_ / "bin/tolkaris-ui", options);
    driver_ = PageDriver::connect(work_.path(), shell_->pid(), 30s);
    ASSERT_TRUE(driver_) << shell_->output();
  }

  // The program's window (the root window when it cannot be found), as the display shows it.
  void screenshot(const std::string& name) {
    if (driver_) driver_->run("return await settled()");
    const fs::path file = artifacts_ / (name + ".png");
    std::string window = "root";
    const std::string tree = captured("xwininfo -display " + display() + " -root -tree 2>/dev/null");
    static const std::regex titled(R"((0x[0-9a-f]+) "Tolkaris": \([^)]*\) +(\d+)x\d+)");
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), titled); it != std::sregex_iterator(); ++it) {
      if (std::stoi((*it)[2]) >= 400) {
        window = (*it)[1];
        break;
      }
    }
    ChildProcess shot("/usr/bin/import", with_args({"-display", display(), "-window", window, file.string()}));
    ASSERT_EQ(shot.wait_for_exit(30s), 0) << shot.output();
    EXPECT_GT(fs::file_size(file), 1000U);
  }

  // Runs a step in the page; a failing one fails the test with the page's error.
  nlohmann::json page(const std::string& body) {
    const auto answer = driver_->run(body);
    EXPECT_TRUE(answer.ok) << answer.error << "\nin: " << body;
    return answer.value;
  }

  ::testing::AssertionResult page_shows(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    if (driver_->wait_until(condition, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the page never showed: " << condition
                                         << "\nlast answer: " << driver_->last_answer() << "\nprogram output:\n"
                                         << (shell_ ? shell_->output() : "");
  }

  // Speaks into the rig's microphone until the page shows `condition`.
  ::testing::AssertionResult speak_until(const std::string& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto feed = AudioRig::shared().start_microphone_feed(speech_);
      const bool seen = driver_->wait_until(condition, 8s);
      feed->wait_for_exit(30s);
      if (seen) return ::testing::AssertionSuccess();
    }
    return page_shows(condition, 1s);
  }

  // The voice-sample stream the shell itself opened on the sound server, if one is open.
  static bool shell_recorder_listening() {
    const std::string streams = captured("LC_ALL=C pactl list source-outputs 2>/dev/null");
    return streams.find("media.name = \"Voice sample\"") != std::string::npos &&
           streams.find("application.name = \"Tolkaris\"") != std::string::npos;
  }

  TempDir work_;
  fs::path artifacts_;
  fs::path install_root_;
  fs::path keys_;
  fs::path speech_;
  int display_ = 0;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<localcloud::LocalCloud> cloud_;
  std::unique_ptr<ChildProcess> shell_;
  std::unique_ptr<PageDriver> driver_;
};

TEST_F(JourneyTest, NewUserSignsInRecordsAVoiceTranslatesAndUpdates) {
  const std::string email = "journey-" + std::to_string(::getpid()) + "@tolkaris.test";
  const auto user = cloud_->state().add_user(email, kPassword);
  cloud_->state().update_user(user.id, [](localcloud::CloudUser& u) { u.voice_status = "none"; });
  localcloud::clear_account_requests(cloud_->state());
  start_program();

  // Sign-in.
  ASSERT_TRUE(page_shows("return !!findHeading('Already have an account?')", 90s));
  screenshot("01-sign-in");
  page("fill('Email:', " + js(email) + "); fill('Password:', " + js(kPassword) + "); return click('Sign in');");

  // Onboarding: five pages, then stored for this user.
  ASSERT_TRUE(page_shows("return !!byTestId('onboarding-dialog') && !!findHeading('Welcome to Tolkaris')", 60s));
  screenshot("02-onboarding-welcome");
  for (int step = 1; step <= 4; ++step) {
    page("return click('Next', { within: 'onboarding-dialog' })");
    ASSERT_TRUE(page_shows("return byTestId('onboarding-dialog').textContent.includes('Step " + std::to_string(step) +
                           " of 4')"));
  }
  screenshot("03-onboarding-last");
  page("return click('Got it', { within: 'onboarding-dialog' })");
  ASSERT_TRUE(page_shows("return !byTestId('onboarding-dialog')"));
  EXPECT_EQ(page("return localStorage.getItem(" + js("tolkaris_onboarding_completed_v1:" + user.id) + ")"), "true");
  ASSERT_TRUE(page_shows("return !!byTestId('listen-broadcast-tip')"));
  screenshot("04-tip");
  page("return click('Got it', { within: 'listen-broadcast-tip' })");

  // A personal voice, recorded by the shell's own recorder from the rig's microphone.
  ASSERT_TRUE(page_shows("return !!findButton('Create your personal voice', { prefix: true })"));
  EXPECT_EQ(page("return byTestId('start-listen').disabled"), true) << "Listen needs a personal voice first";
  page("return click('Create your personal voice', { prefix: true })");
  ASSERT_TRUE(page_shows(
      "return !!byTestId('voice-creator') && byTestId('voice-creator').textContent.includes('Step 1 of 3')"));
  screenshot("05-voice-intro");
  page("return click('Continue', { within: 'voice-creator' })");
  ASSERT_TRUE(page_shows("return byTestId('voice-creator').textContent.includes('Step 2 of 3')"));
  page("return click('Start recording', { within: 'voice-creator' })");
  ASSERT_TRUE(page_shows("return !!byTestId('voice-recording')", 20s));
  ASSERT_TRUE(eventually(shell_recorder_listening, 10s)) << "the shell's recorder never opened the microphone\n"
                                                         << captured("LC_ALL=C pactl list source-outputs");
  AudioRig::shared().play_into_microphone(speech_);
  screenshot("06-voice-recording");
  page("return click('Finish recording', { within: 'voice-creator' })");
  ASSERT_TRUE(
      page_shows("return !!byTestId('voice-sample-player') && "
                 "byTestId('voice-creator').textContent.includes('Step 3 of 3')",
                 20s));
  EXPECT_TRUE(eventually([] { return !shell_recorder_listening(); }, 5s)) << "the microphone was left open";
  screenshot("07-voice-review");
  page("return click('Save voice', { within: 'voice-creator' })");
  ASSERT_TRUE(page_shows("return toastTexts().some((t) => t.includes('Personal voice created'))", 30s));
  ASSERT_TRUE(page_shows(
      "return !!byTestId('personal-voice') && byTestId('personal-voice').textContent.includes('Voice created')", 20s));
  ASSERT_TRUE(page_shows("return byTestId('start-listen')?.disabled === false", 20s));
  screenshot("08-voice-ready");
  {
    const auto requests = localcloud::account_requests(cloud_->state());
    const auto upload = std::find_if(requests.begin(), requests.end(), [](const nlohmann::json& r) {
      return r.value("method", "") == "POST" && r.value("path", "") == "/api/custom-voice";
    });
    ASSERT_NE(upload, requests.end()) << "the sample never reached the hosted service";
    const auto& file = (*upload)["form"]["file"];
    EXPECT_EQ(file.value("filename", ""), "personal-voice.wav");
    EXPECT_EQ(file.value("contentType", ""), "audio/wav");
    // The spoken sentence lasts about four seconds: far more than a header and a moment of silence.
    EXPECT_GT(file.value("bytes", 0), 44 + 48000 * 2) << file.dump();
  }

  // Listen: the rig's microphone is translated into the log.
  page("byTestId('start-listen').click(); return true");
  ASSERT_TRUE(page_shows("return !!byTestId('session-screen') && !!findHeading('Listen')", 30s));
  ASSERT_TRUE(speak_until("return !!byTestId('translation-log-entry')", 90s));
  screenshot("09-listen");
  page("return click('Finish')");
  ASSERT_TRUE(page_shows("return !!byTestId('start-broadcast')", 30s));

  // The setup card can show before the device checks have answered (the rig has the virtual
  // microphone, as a user who made it does); a refresh asks again, so the card is refreshed
  // whenever it appears.
  bool card_seen = false;
  const bool broadcast_ready = eventually(
      [&] {
    if (page(
            "return !!byTestId('setup-card') && findButton('Refresh', { within: 'setup-card' })?.disabled === false") ==
        true) {
      if (!card_seen) screenshot("10-setup-card");
      card_seen = true;
      page("return click('Refresh', { within: 'setup-card' })");
      driver_->wait_until("return !byTestId('setup-card')", 5s);
    }
    // Between the card and the session controls the page may briefly show neither.
    return page("return !byTestId('setup-card') && byTestId('start-broadcast')?.disabled === false") == true;
      },
      60s);
  ASSERT_TRUE(broadcast_ready) << "Broadcast stayed disabled; the page shows: "
                               << page("return document.querySelector('main')?.innerText ?? document.body.innerText")
                               << "\nprogram output:\n"
                               << shell_->output();

  // Broadcast: the prepare-call dialog first, then the translated speech is heard on the virtual
  // microphone's source, where a meeting app records.
  page("byTestId('start-broadcast').click(); return true");
  ASSERT_TRUE(page_shows("return !!byTestId('prepare-call-dialog')"));
  screenshot("11-prepare-call");
  std::vector<std::int16_t> heard;
  {
    AudioRig::Recorder recorder(AudioRig::shared(), AudioRig::kVirtualMicrophoneSource, 24000, 2, true);
    page("return click('Confirm and start')");
    ASSERT_TRUE(page_shows("return !!byTestId('session-screen') && !!findHeading('Broadcast')", 30s));
    ASSERT_TRUE(speak_until("return !!byTestId('translation-log-entry')", 90s));
    screenshot("12-broadcast");
    heard = recorder.finish();
  }
  std::int16_t peak = 0;
  for (const auto sample : heard) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(sample)));
  EXPECT_GT(peak, 1000) << "no translated speech on the virtual microphone (" << heard.size() << " samples)";
  page("return click('Finish')");
  ASSERT_TRUE(page_shows("return !!byTestId('start-broadcast')", 30s));

  // The account screen names the signed-in user. The header's buttons are hidden from the user
  // while a dialog is still closing after the session, so the step waits until they are shown.
  ASSERT_TRUE(page_shows("return !!findButton('Open account')"));
  page("return click('Open account')");
  ASSERT_TRUE(page_shows("return !!byTestId('account-screen') && !!byTestId('account-email')"));
  EXPECT_EQ(page("return byTestId('account-email').textContent.trim()"), email);
  screenshot("13-account");
  page("return click('Back to main', { within: 'account-screen' })");
  ASSERT_TRUE(page_shows("return !!byTestId('start-listen')"));

  // Last, separate stage: an update offered by the hosted service is installed over the install
  // root and the program restarts from the new tree.
  const fs::path offer = fs::path(TOLKARIS_SOURCE_DIR) / "desktop/shell/tools/offer_update.sh";
  if (!fs::exists(offer) || !fs::exists(keys_ / "update.pub")) {
    GTEST_SKIP() << "update stage not run: the shell's updater and the stand-in's release route are missing ("
                 << offer.string() << (fs::exists(keys_ / "update.pub") ? "" : ", minisign") << ")";
  }
  const fs::path tree = work_.path() / "release" / "tolkaris";
  install_tree(tree);
  fs::create_directories(tree / "share/doc/tolkaris");
  std::ofstream(tree / "share/doc/tolkaris/release.txt") << "Tolkaris 0.3.2\n";
  const fs::path package = work_.path() / "tolkaris-0.3.2.tar.gz";
  ChildProcess pack("/usr/bin/tar", with_args({"-czf", package.string(), "-C", tree.string(), "bin", "share"}));
  ASSERT_EQ(pack.wait_for_exit(120s), 0) << pack.output();
  ChildProcess offering("/usr/bin/bash", with_args({offer.string(), cloud_->https_url(), cloud_->pki().ca_cert.string(),
                                                    package.string(), keys_.string(), "0.3.2"}));
  ASSERT_EQ(offering.wait_for_exit(60s), 0) << offering.output();

  // The interface asks for updates once per page life: a reload is a new start-up check.
  page("location.reload(); return true");
  ASSERT_TRUE(page_shows("return toastTexts().some((t) => t.includes('Install Tolkaris 0.3.2'))", 60s));
  screenshot("14-update-offered");
  const pid_t first = shell_->pid();
  page("return click('Install', { within: document.querySelector('[data-sonner-toast]') })");
  // The offer was taken; the new instance's own check finds the service offering nothing more.
  ChildProcess withdraw("/usr/bin/curl", with_args({"-fsS", "--cacert", cloud_->pki().ca_cert.string(), "-X", "PUT",
                                                    "-H", "Content-Type: application/json", "--data", "null",
                                                    cloud_->https_url() + "/__admin/hosted/update-release"}));
  ASSERT_EQ(withdraw.wait_for_exit(30s), 0) << withdraw.output();
  const auto exited = shell_->wait_for_exit(120s);
  ASSERT_TRUE(exited.has_value()) << "the program did not end for its restart\n" << shell_->output();
  EXPECT_EQ(*exited, 0) << shell_->output();

  // The new tree is in place, the old one kept beside it, and the new instance runs from it.
  EXPECT_TRUE(fs::exists(install_root_ / "share/doc/tolkaris/release.txt"));
  EXPECT_TRUE(fs::exists(install_root_.parent_path() / "tolkaris.previous/bin/tolkaris-ui"));
  pid_t second = -1;
  ASSERT_TRUE(eventually([&] { return (second = find_marked_instance(first)) > 0; }, 30s)) << shell_->output();
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/exe", error), install_root_ / "bin/tolkaris-ui");
  driver_ = PageDriver::connect(work_.path(), second, 30s);
  ASSERT_TRUE(driver_) << shell_->output();
  // Still signed in after the restart, with a backend of its own.
  ASSERT_TRUE(page_shows("return !!byTestId('start-listen')", 90s));
  EXPECT_TRUE(probe_backend_health(BackendEndpoint{}));
  EXPECT_EQ(shell_->output().find("An older Tolkaris backend"), std::string::npos) << shell_->output();
  screenshot("15-after-update-restart");
}

}  // namespace
}  // namespace tolkaris::shell
