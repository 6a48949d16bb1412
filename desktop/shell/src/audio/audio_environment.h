#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/virtual_microphone.h"
#include "util/result.h"

namespace tolkaris::shell {

// Device-name fragments that mark a virtual microphone product, checked in this order against
// the lower-cased device text. The first is the one this program makes itself.
inline constexpr const char* VIRTUAL_MIC_KEYWORDS[] = {
    "tolkaris virtual microphone",
    "vb-audio",
    "vb audio",
    "vb-cable",
    "vb cable",
    "cable input",
    "cable output",
    "virtual cable",
    "virtual audio cable",
    "voicemeeter",
    "voice meeter",
    "voicemeeter input",
    "voicemeeter output",
    "steelseries sonar",
    "sonar microphone",
    "elgato wave",
    "wave link",
    "nvidia broadcast",
};

// The Windows virtual cable's installer files, as resource paths, in order of preference.
inline constexpr const char* kInstallerPreferred = "installers/VBCABLE_Driver_Pack45/VBCABLE_Setup_x64.exe";
inline constexpr const char* kInstallerFallback = "installers/VBCABLE_Driver_Pack45/VBCABLE_Setup.exe";

// What the system's sound-device query printed: its standard output and standard error.
struct DeviceQueryOutput {
  std::string out;
  std::string err;
};

struct AudioSetupStatus {
  bool virtual_microphone_installed = false;
  bool audio_devices_available = false;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The operating-system facilities the audio-environment commands use; tests put scripted ones in.
struct AudioPlatform {
  // Lists the names of the sound devices; fails with the system's error text.
  std::function<Result<DeviceQueryOutput>()> query_sound_devices;
  // Hands an address to the user's default handler without a command interpreter.
  std::function<Status(const std::string& url)> open_url;
  // Starts the installer and waits for it: its exit code as a signed 32-bit number.
  std::function<Result<std::int32_t>(const std::filesystem::path& installer)> run_installer;
  std::function<Result<std::filesystem::path>()> resource_dir;
  // Makes the virtual microphone itself (Linux); without one, the vendor's installer runs (Windows).
  std::shared_ptr<VirtualMicrophoneMaker> virtual_microphone;
  std::filesystem::path development_root;
  std::string vendor_home_url;
  std::string vendor_host;
  std::function<void(const std::string&)> print_line;
};

// The virtual-microphone checks, making the virtual microphone (or running the Windows installer)
// and the small OS commands.
// Thread safety: stateless apart from the platform functions; callable from any thread.
class AudioEnvironment {
 public:
  explicit AudioEnvironment(AudioPlatform platform);

  Result<bool> check_virtual_microphone();
  Result<AudioSetupStatus> audio_setup_status();
  Result<bool> check_audio_devices();
  // The setup card's install action. Linux: makes the virtual microphone on the sound server (what
  // exists is kept, so twice is one); no file of the user's is written, so after a sound-server
  // restart the check finds it missing and the card offers this again. Windows: the vendor's installer.
  Result<std::string> install_virtual_microphone();
  Status open_external_url(const std::string& url);
  Result<std::filesystem::path> locate_installer(const std::string& relative);

  static std::string microphone_permission_status() { return "authorized"; }

 private:
  Result<std::string> device_text();
  AudioPlatform platform_;
};

// Full Unicode lower-casing of UTF-8 text; invalid sequences become U+FFFD.
std::string lower_utf8(const std::string& text);
bool has_virtual_mic_keyword(const std::string& lowered_device_text);
std::string installer_exit_message(std::int32_t code, const std::string& vendor_host);

}  // namespace tolkaris::shell
