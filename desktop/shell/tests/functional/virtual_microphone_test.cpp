#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "audio/audio_environment.h"
#include "audio/virtual_microphone.h"
#include "platform/os_services.h"
#include "platform/process.h"
#include "support/child_process.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolkaris::testing::ChildProcess;

// A private sound server with one pair of speakers, as on a machine where the virtual microphone
// has never been made. This process talks to it through PULSE_SERVER while the object lives.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    fs::create_directories(dir_.path() / "home");
    ChildProcess::Options options;
    options.args = {"-n",
                    "--daemonize=no",
                    "--exit-idle-time=-1",
                    "--disable-shm=yes",
                    "-L",
                    "module-native-protocol-unix socket=" + socket().string() + " auth-anonymous=1",
                    "-L",
                    "module-null-sink sink_name=speakers sink_properties=device.description=Speakers"};
    options.env = {{"HOME", (dir_.path() / "home").string()}, {"XDG_RUNTIME_DIR", dir_.path().string()}};
    server_ = std::make_unique<ChildProcess>("/usr/bin/pulseaudio", options);
    for (int i = 0; i < 100 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(50ms);
    ::setenv("PULSE_SERVER", ("unix:" + socket().string()).c_str(), 1);
  }
  ~PrivateSoundServer() { ::unsetenv("PULSE_SERVER"); }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  [[nodiscard]] bool answers() const { return fs::exists(socket()); }
  [[nodiscard]] std::string log() const { return server_->output(); }

  // `pactl list short sinks|sources`: one device a line, its server name second.
  static std::vector<std::string> names(const std::string& kind) {
    auto run = platform::run_captured("pactl", {"list", "short", kind}, {}, 5s);
    std::vector<std::string> out;
    if (!run) return out;
    std::istringstream lines(run.value().out);
    std::string index;
    std::string name;
    std::string rest;
    while (lines >> index >> name && std::getline(lines, rest)) out.push_back(name);
    return out;
  }

 private:
  [[nodiscard]] fs::path socket() const { return dir_.path() / "native"; }

  tolkaris::testing::TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
};

long count(const std::vector<std::string>& names, const std::string& name) {
  return std::count(names.begin(), names.end(), name);
}

// The setup card's install action against a sound server without the virtual microphone: the
// shell's check finds none, then the sink and its remapped source appear once each however often
// the action runs, both under the clear name, and the check finds them.
TEST(VirtualMicrophone, MadeTwiceIsOneThatTheShellRecognises) {
  if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer server;
  ASSERT_TRUE(server.answers()) << server.log();

  AudioPlatform platform = platform::default_audio_platform({}, "https://vendor.example", "vendor.example");
  std::vector<std::string> opened;
  platform.open_url = [&opened](const std::string& url) -> Status {
    opened.push_back(url);
    return done();
  };
  AudioEnvironment audio(std::move(platform));

  auto before = audio.check_virtual_microphone();
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before.value());

  for (int run = 0; run < 2; ++run) {
    auto made = audio.install_virtual_microphone();
    ASSERT_TRUE(made) << made.error() << server.log();
    EXPECT_EQ(made.value().rfind("Tolkaris Virtual Microphone is ready.", 0), 0U) << made.value();
  }
  EXPECT_TRUE(opened.empty()) << "no vendor page on Linux";

  const auto sinks = PrivateSoundServer::names("sinks");
  const auto sources = PrivateSoundServer::names("sources");
  EXPECT_EQ(count(sinks, kVirtualMicrophoneSink), 1) << ::testing::PrintToString(sinks);
  EXPECT_EQ(count(sources, kVirtualMicrophoneSource), 1) << ::testing::PrintToString(sources);
  EXPECT_EQ(count(sources, std::string(kVirtualMicrophoneSink) + ".monitor"), 1);

  // Both ends carry the name the user sees, and nothing else was added.
  auto listing = platform::query_sound_devices();
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_NE(listing.value().out.find("Tolkaris Virtual Microphone (tolkaris_virtual_microphone)"), std::string::npos)
      << listing.value().out;
  EXPECT_NE(listing.value().out.find("Tolkaris Virtual Microphone (tolkaris_virtual_microphone_input)"),
            std::string::npos)
      << listing.value().out;
  EXPECT_EQ(sinks.size(), 2U);

  auto after = audio.check_virtual_microphone();
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after.value());
}

// A half-made virtual microphone (the source unloaded, say by the user) is completed, not doubled.
TEST(VirtualMicrophone, CompletesAHalfMadeOne) {
  if (::access("/usr/bin/pulseaudio", X_OK) != 0) GTEST_SKIP() << "pulseaudio is not installed";
  PrivateSoundServer server;
  ASSERT_TRUE(server.answers()) << server.log();
  auto loaded = platform::run_captured("pactl",
                                       {"load-module", "module-null-sink", "sink_name=tolkaris_virtual_microphone",
                                        "sink_properties=device.description=Tolkaris"},
                                       {}, 5s);
  ASSERT_TRUE(loaded) << loaded.error();

  auto made = create_sound_server_virtual_microphone()->make();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(count(PrivateSoundServer::names("sinks"), kVirtualMicrophoneSink), 1);
  EXPECT_EQ(count(PrivateSoundServer::names("sources"), kVirtualMicrophoneSource), 1);
}

TEST(VirtualMicrophone, WithoutASoundServerSaysSo) {
  tolkaris::testing::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "nothing").string()).c_str(), 1);
  auto made = create_sound_server_virtual_microphone()->make();
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Cannot reach the sound server: Connection refused");
}

}  // namespace
}  // namespace tolkaris::shell
