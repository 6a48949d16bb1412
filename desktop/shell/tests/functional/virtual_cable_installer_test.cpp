/*
 * Runs the virtual microphone installer against a PulseAudio server started in a temporary
 * directory. The server must be listening before the environment variables point this process at
 * it, and they must stay set through the last device query. The same AudioEnvironment answers
 * before and after the install, so the change in its answer comes from the installer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "audio/audio_environment.h"
#include "platform/os_services.h"
#include "support/child_process.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolkaris::testing::ChildProcess;

// The shipped Linux installer against a private sound server: before it runs no virtual
// microphone is found, afterwards the shell's own device query finds the cable.
TEST(VirtualCableInstaller, CreatesACableTheShellRecognises) {
  if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "pulseaudio is not installed";
  tolkaris::testing::TempDir dir;
  const fs::path socket = dir.path() / "native";
  fs::create_directories(dir.path() / "home");
  ChildProcess::Options options;
  // -n skips the default startup script, so the server begins with just the modules given here. It
  // stays in the foreground as our child and does not exit when idle.
  options.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                  "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
                  "-L", "module-null-sink sink_name=speakers"};
  options.env = {{"HOME", (dir.path() / "home").string()}, {"XDG_RUNTIME_DIR", dir.path().string()}};
  ChildProcess server("/usr/bin/pulseaudio", options);
  // Waits at most 100 x 50 ms, about 5 seconds, for the socket file.
  for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(socket)) << server.output();

  // The installer and the device query run with this process's environment.
  ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  ::setenv("TOLKARIS_ASOUNDRC", (dir.path() / "asoundrc").c_str(), 1);

  AudioPlatform platform = platform::default_audio_platform({}, "https://vendor.example", "vendor.example");
  // Replaced so that nothing in the test can open a browser.
  platform.open_url = [](const std::string&) -> Status { return done(); };
  platform.resource_dir = []() -> Result<fs::path> { return fs::path(TOLKARIS_SOURCE_DIR) / "resources"; };
  AudioEnvironment audio(std::move(platform));

  auto before = audio.check_virtual_microphone();
  // The first check is that the query itself worked; its value is the answer, expected to be false
  // here.
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before.value());
  EXPECT_TRUE(audio.check_audio_devices().value());

  // The second pass checks that installing over an existing cable also reports success.
  for (int run = 0; run < 2; ++run) {
    auto installed = audio.install_virtual_microphone();
    ASSERT_TRUE(installed) << installed.error();
  }
  // Queried while the variables are still set, but asserted after they are cleared, so a failure
  // there does not leave them behind for later tests.
  auto after = audio.check_virtual_microphone();
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("TOLKARIS_ASOUNDRC");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after.value());
}

}  // namespace
}  // namespace tolkaris::shell
