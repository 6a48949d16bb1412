/*
 * Checks how virtual microphones are detected, addresses opened and installers found and run,
 * without touching the real system in the fixture's tests. The fixture fills an AudioPlatform with
 * lambdas that answer from its fields and record each call, so a test sets the fields, calls a
 * command and then reads the result and the records. The last two tests use the real platform
 * functions, with small shell scripts and the sound server of the machine.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "audio/audio_environment.h"
#include "platform/os_services.h"
#include "support/child_process.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;

// The audio-environment commands over a scripted device query, opener and installer.
class AudioEnvironmentTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, so a field changed after make() takes effect on the next
  // call. The environment it returns must therefore not outlive the fixture.
  AudioEnvironment make() {
    AudioPlatform p;
    p.query_sound_devices = [this]() -> Result<DeviceQueryOutput> {
      if (!query_error.empty()) return Failure{query_error};
      return devices;
    };
    p.open_url = [this](const std::string& url) -> Status {
      // Recorded before the error check, so failed attempts show up too; the installer below does
      // the same.
      opened.push_back(url);
      if (!open_error.empty()) return Failure{open_error};
      return done();
    };
    p.run_installer = [this](const fs::path& path) -> Result<std::int32_t> {
      installer_runs.push_back(path);
      if (!launch_error.empty()) return Failure{launch_error};
      return installer_code;
    };
    p.resource_dir = [this]() -> Result<fs::path> { return packaged(); };
    // Only a path: nothing exists there until a test creates it with touch.
    p.development_root = development();
    p.vendor_home_url = "https://vendor.example";
    p.vendor_host = "vendor.example";
    p.print_line = [this](const std::string& line) { lines.push_back(line); };
    return AudioEnvironment(std::move(p));
  }

  fs::path packaged() const { return dir.path() / "app"; }
  fs::path development() const { return dir.path() / "dev"; }

  // Creates the missing parent directories as well. The content does not matter, since the
  // scripted installer records the path and runs nothing.
  static void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
  }

  tolkaris::testing::TempDir dir;
  DeviceQueryOutput devices;
  std::string query_error;
  std::string open_error;
  std::string launch_error;
  std::int32_t installer_code = 0;
  std::vector<std::string> opened;
  std::vector<fs::path> installer_runs;
  std::vector<std::string> lines;
};

TEST_F(AudioEnvironmentTest, DetectsVirtualMicrophonesFromTheDeviceText) {
  struct Case {
    DeviceQueryOutput devices;
    bool virtual_mic;
    bool any_devices;
  };
  // Names match in any letter case and on either stream: the vb-audio row has it only in the error
  // text. A microphone that merely carries the Tolkaris name does not count. Devices count as
  // present only if the standard output holds more than white space. The last row splits its
  // literal after \x9C because B and E are hex digits and would be drawn into the escape.
  const Case cases[] = {
      {{"Built-in Audio Analog Stereo\nHDMI Output\n", ""}, false, true},
      {{"Speakers (speakers)\nTolkaris Virtual Microphone (tolkaris_virtual_microphone_input)\n", ""}, true, true},
      {{"Monitor of Speakers (speakers.monitor)\nTolkaris Microphone (usb)\n", ""}, false, true},
      {{"cAbLe InPuT (vB-AuDiO Virtual Cable)\n", ""}, true, true},
      {{"VOICEMEETER Output\n", ""}, true, true},
      {{"NVIDIA Broadcast\n", ""}, true, true},
      {{"Elgato Wave:3\n", ""}, true, true},
      {{"  \n", "Connection failure: vb-audio service"}, true, false},
      {{"", "Connection failure: Connection refused"}, false, false},
      // Lower-casing is Unicode-aware and invalid UTF-8 does not stop the match.
      {{"\xC3\x9C"
        "BER \xff CABLE OUTPUT",
        ""},
       true,
       true},
  };
  auto audio = make();
  for (const auto& c : cases) {
    // The environment made before the loop sees this, because its query reads the field at each
    // call.
    devices = c.devices;
    auto check = audio.check_virtual_microphone();
    ASSERT_TRUE(check);
    EXPECT_EQ(check.value(), c.virtual_mic) << c.devices.out << "|" << c.devices.err;
    auto status = audio.audio_setup_status();
    ASSERT_TRUE(status);
    // The availability flag is true on every row, even where check_audio_devices gives false, so
    // here it tells that the query ran and not that it listed a device.
    EXPECT_EQ(status.value().to_json().dump(), std::string("{\"virtualMicrophoneInstalled\":") +
                                                   (c.virtual_mic ? "true" : "false") +
                                                   ",\"audioDevicesAvailable\":true}");
    auto any = audio.check_audio_devices();
    ASSERT_TRUE(any);
    EXPECT_EQ(any.value(), c.any_devices) << c.devices.out;
  }
}

TEST_F(AudioEnvironmentTest, QueryFailureFailsTheThreeDeviceCommands) {
  // Passed on word for word, with no prefix, unlike the errors of the opener and the installer.
  query_error = "No such file or directory";
  auto audio = make();
  EXPECT_EQ(audio.check_virtual_microphone().error(), "No such file or directory");
  EXPECT_EQ(audio.audio_setup_status().error(), "No such file or directory");
  EXPECT_EQ(audio.check_audio_devices().error(), "No such file or directory");
}

TEST_F(AudioEnvironmentTest, OpensOnlyHttpAddressesWhole) {
  auto audio = make();
  for (const char* refused : {"mailto:someone@example.com", "file:///etc/passwd", "HTTPS://example.com",
                              "javascript:alert(1)", " https://example.com", ""}) {
    auto result = audio.open_external_url(refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(), "Only http and https URLs can be opened externally");
  }
  // Refused addresses must not reach the opener at all.
  EXPECT_TRUE(opened.empty());

  // Ampersands, escapes and quotes must arrive unchanged, as splitting or encoding the address
  // again would alter them.
  const std::string whole = "https://example.com/a?x=1&y=two%20words&z=\"q\"";
  ASSERT_TRUE(audio.open_external_url(whole));
  ASSERT_TRUE(audio.open_external_url("http://127.0.0.1:8790/"));
  EXPECT_EQ(opened, (std::vector<std::string>{whole, "http://127.0.0.1:8790/"}));

  open_error = "No application is registered";
  auto failed = make().open_external_url("https://example.com");
  EXPECT_EQ(failed.error(), "Failed to open URL: No application is registered");
}

TEST_F(AudioEnvironmentTest, InstallerExitCodesBecomeTheirMessages) {
  // The file has to exist, because the search runs before the installer does.
  touch(packaged() / kInstallerPreferred);
  struct Case {
    std::int32_t code;
    const char* number;
  };
  // The code is shown as a signed number: 0xC0000005 is 3221225477, and less 4294967296 that makes
  // -1073741819.
  for (const Case c : {Case{1, "1"}, Case{static_cast<std::int32_t>(0xC0000005u), "-1073741819"}}) {
    installer_code = c.code;
    auto result = make().install_virtual_microphone();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("VB-Cable installer exited with code ") + c.number +
                                  ". If VB-Cable is already installed, reopen Tolkaris or refresh audio devices. "
                                  "Otherwise, install VB-Cable from vendor.example before using Broadcast mode.");
  }
  installer_code = 0;
  auto ok = make().install_virtual_microphone();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value(),
            "VB-Cable installer finished. Restart Windows if the VB-Cable installer asks for it, then reopen Tolkaris "
            "or refresh audio devices.");
  // Both records grow over the three installs so far, so front() is the first attempt and back()
  // the latest.
  EXPECT_EQ(opened.front(), "https://vendor.example") << "the vendor page opens first";
  EXPECT_EQ(installer_runs.back(), packaged() / kInstallerPreferred);

  // A program that could not be launched has no exit code, so it gets a message of its own.
  launch_error = "Permission denied";
  EXPECT_EQ(make().install_virtual_microphone().error(), "Failed to launch VB-CABLE installer: Permission denied");
}

TEST_F(AudioEnvironmentTest, InstallerRunsEvenWhenTheVendorPageCannotOpen) {
  touch(packaged() / kInstallerPreferred);
  // Failing to open the vendor page is not fatal; the install goes on and its result decides.
  open_error = "no browser";
  EXPECT_TRUE(make().install_virtual_microphone());
  EXPECT_EQ(installer_runs.size(), 1U);
}

TEST_F(AudioEnvironmentTest, LocatesInstallersInCandidateOrder) {
  auto audio = make();
  // Only the fallback installer, under resources/: the preferred search fails, the second finds it.
  touch(packaged() / "resources" / kInstallerFallback);
  // The same environment serves the whole test, and files added later are found because each call
  // searches again.
  ASSERT_TRUE(audio.install_virtual_microphone());
  EXPECT_EQ(installer_runs.back(), packaged() / "resources" / kInstallerFallback);
  EXPECT_EQ(lines.front(), "Using bundled installer path: " + (packaged() / "resources" / kInstallerFallback).string());

  // Drops the 11 characters of "installers/", since development files are also looked for right
  // under resources/: "installers/x" is tried there as "x".
  const std::string without_prefix = std::string(kInstallerPreferred).substr(std::string("installers/").size());
  touch(development() / "resources" / without_prefix);
  // Nothing packaged has the preferred name yet, so the search goes on to the development root.
  auto dev = audio.locate_installer(kInstallerPreferred);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev.value(), development() / "resources" / without_prefix);
  EXPECT_EQ(lines.back(), "Using dev installer path: " + dev.value().string());

  // The development copy is still there, so this shows that the packaged one comes first.
  touch(packaged() / kInstallerPreferred);
  EXPECT_EQ(audio.locate_installer(kInstallerPreferred).value(), packaged() / kInstallerPreferred);
}

TEST_F(AudioEnvironmentTest, MissingInstallersNameEveryPlaceSearched) {
  auto result = make().install_virtual_microphone();
  ASSERT_FALSE(result);
  // Names the fallback's places only, as the error comes from the second search, made after the
  // preferred one failed.
  EXPECT_EQ(result.error(), std::string("Installer not found. Checked bundled paths: ") + kInstallerFallback +
                                ", resources/" + kInstallerFallback + " and dev paths under " + development().string());
  EXPECT_TRUE(installer_runs.empty());
}

// Where the program makes the virtual microphone itself, the install action is that and nothing
// else: no vendor page, no installer, the maker's answer handed back as it is.
TEST_F(AudioEnvironmentTest, AMakerReplacesTheVendorInstaller) {
  // Hands back a fixed answer through the private hook of the maker interface, so both success and
  // failure can be played without a sound server.
  class ScriptedMaker final : public VirtualMicrophoneMaker {
   public:
    explicit ScriptedMaker(Result<std::string> answer) : answer_(std::move(answer)) {}

   private:
    Result<std::string> make_impl() override { return answer_; }
    Result<std::string> answer_;
  };
  // An installer is available, so if it does not run, that is due to the maker and not to a
  // missing file.
  touch(packaged() / kInstallerPreferred);
  for (const Result<std::string>& answer :
       {Result<std::string>(std::string("ready")), Result<std::string>(Failure{"Cannot reach the sound server"})}) {
    // Only the opener, the installer and the maker are set, the first two merely to prove that
    // they stay unused; this path must manage without the rest.
    AudioPlatform p;
    p.open_url = [this](const std::string& url) -> Status {
      opened.push_back(url);
      return done();
    };
    p.run_installer = [this](const fs::path& path) -> Result<std::int32_t> {
      installer_runs.push_back(path);
      return 0;
    };
    p.virtual_microphone = std::make_shared<ScriptedMaker>(answer);
    auto result = AudioEnvironment(std::move(p)).install_virtual_microphone();
    ASSERT_EQ(result.ok(), answer.ok());
    // Whichever side the answer is on, its text must come back with nothing added.
    EXPECT_EQ(result.ok() ? result.value() : result.error(), answer.ok() ? answer.value() : answer.error());
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(installer_runs.empty());
}

TEST(InstallerRun, RealProgramsReportTheirExitCodes) {
  tolkaris::testing::TempDir dir;
  for (const int code : {0, 1, 7}) {
    const fs::path script = dir.path() / ("exit" + std::to_string(code) + ".sh");
    // The temporary stream closes the file at the end of this statement; a script still open for
    // writing could not be executed.
    std::ofstream(script) << "#!/bin/sh\nexit " << code << "\n";
    // A newly written file has no execute bit, and without one the script would not start.
    fs::permissions(script, fs::perms::owner_all);
    auto result = platform::run_installer_and_wait(script);
    ASSERT_TRUE(result) << result.error();
    // A code other than 0 is still a successful run: the function fails only when the program
    // cannot be started, as with the missing script below.
    EXPECT_EQ(result.value(), code);
  }
  auto missing = platform::run_installer_and_wait(dir.path() / "missing.sh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(SoundDeviceQuery, EndsWithTheSystemErrorOrTheDeviceList) {
  // Whether a sound server runs here or not, the query answers within its time limit: a device
  // list, or the server's complaint on standard error.
  auto result = platform::query_sound_devices(std::chrono::seconds(5));
  // An error here means the query program could not be used, which is no fault of the query, so
  // the test is skipped.
  if (!result) {
    GTEST_SKIP() << "pactl is not installed: " << result.error();
  }
  // Either stream will do, since a machine without a sound server gives only a complaint.
  EXPECT_TRUE(!result.value().out.empty() || !result.value().err.empty());
}

}  // namespace
}  // namespace tolkaris::shell
