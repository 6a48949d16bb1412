/*
 * Detects a virtual microphone by searching the text of a sound-device query for known product
 * names, and sets one up on request. Queries, launches and printed lines go through the members of
 * AudioPlatform; the code here normalizes text, chooses between paths and words the errors. The
 * checks query again on each call and keep no result, so they follow changes to the system.
 * Installation uses the platform's own maker when there is one, otherwise it finds a vendor
 * installer on disk, runs it and judges it by its exit code.
 */
#include "audio/audio_environment.h"

#include <glib.h>

namespace tolkaris::shell {
namespace fs = std::filesystem;
namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  // Both ends are inclusive, hence the + 1: for " ab\n" first is 1 and last is 2, giving length 2
  // and "ab".
  return text.substr(first, last - first + 1);
}

}  // namespace

nlohmann::ordered_json AudioSetupStatus::to_json() const {
  nlohmann::ordered_json out;
  out["virtualMicrophoneInstalled"] = virtual_microphone_installed;
  out["audioDevicesAvailable"] = audio_devices_available;
  return out;
}

std::string lower_utf8(const std::string& text) {
  // Repair comes before lowering because g_utf8_strdown expects valid UTF-8. Each call returns a
  // new string that g_free must release, after the copy into `out`.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lowered = g_utf8_strdown(valid, -1);
  std::string out(lowered);
  g_free(lowered);
  g_free(valid);
  return out;
}

// A plain substring search against lower-case keywords, so the caller must pass text through
// lower_utf8 first. "cable output (vb-audio virtual cable)" matches at "vb-audio"; the same text
// in capitals would not match.
bool has_virtual_mic_keyword(const std::string& lowered_device_text) {
  for (const char* keyword : VIRTUAL_MIC_KEYWORDS) {
    if (lowered_device_text.find(keyword) != std::string::npos) return true;
  }
  return false;
}

std::string installer_exit_message(std::int32_t code, const std::string& vendor_host) {
  return "VB-Cable installer exited with code " + std::to_string(code) +
         ". If VB-Cable is already installed, reopen Tolkaris or refresh audio devices. Otherwise, install VB-Cable "
         "from " +
         vendor_host + " before using Broadcast mode.";
}

AudioEnvironment::AudioEnvironment(AudioPlatform platform) : platform_(std::move(platform)) {}

Result<std::string> AudioEnvironment::device_text() {
  // The newline between the two streams keeps a keyword from matching across the end of one and
  // the start of the other.
  auto output = platform_.query_sound_devices();
  if (!output) return Failure{output.error()};
  // An error printed by the query is part of the text: a keyword in it counts too.
  return lower_utf8(output.value().out) + "\n" + lower_utf8(output.value().err);
}

Result<bool> AudioEnvironment::check_virtual_microphone() {
  auto text = device_text();
  if (!text) return Failure{text.error()};
  return has_virtual_mic_keyword(text.value());
}

Result<AudioSetupStatus> AudioEnvironment::audio_setup_status() {
  auto output = platform_.query_sound_devices();
  if (!output) return Failure{output.error()};
  const std::string text = lower_utf8(trim(output.value().out)) + "\n" + lower_utf8(output.value().err);
  // The second field says that the query succeeded; check_audio_devices is the one that looks at
  // whether it printed anything.
  return AudioSetupStatus{has_virtual_mic_keyword(text), true};
}

Result<bool> AudioEnvironment::check_audio_devices() {
  auto output = platform_.query_sound_devices();
  if (!output) return Failure{output.error()};
  // Output of nothing but whitespace counts as no devices, and text on standard error is not
  // considered.
  return !lower_utf8(trim(output.value().out)).empty();
}

Status AudioEnvironment::open_external_url(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    return Failure{"Only http and https URLs can be opened externally"};
  }
  auto opened = platform_.open_url(url);
  if (!opened) return Failure{"Failed to open URL: " + opened.error()};
  return done();
}

Result<fs::path> AudioEnvironment::locate_installer(const std::string& relative) {
  const std::string packaged[] = {relative, "resources/" + relative};
  for (const auto& candidate : packaged) {
    auto resource_dir = platform_.resource_dir();
    if (!resource_dir) return Failure{resource_dir.error()};
    const fs::path path = resource_dir.value() / candidate;
    // With an error code, exists() reports an unreadable path as absent instead of throwing, and
    // the search moves on.
    std::error_code ec;
    if (fs::exists(path, ec)) {
      platform_.print_line("Using bundled installer path: " + path.string());
      return path;
    }
  }

  const std::string prefix = "installers/";
  // Allows a development tree without the installers folder: "installers/a.exe" is also tried as
  // "resources/a.exe".
  const std::string without_prefix = relative.rfind(prefix, 0) == 0 ? relative.substr(prefix.size()) : relative;
  const fs::path& root = platform_.development_root;
  const fs::path development[] = {root / "resources" / relative, root / "resources" / without_prefix, root / relative};
  for (const auto& path : development) {
    std::error_code ec;
    // An empty root would leave relative paths that resolve against the working directory, so the
    // development candidates are skipped.
    if (!root.empty() && fs::exists(path, ec)) {
      platform_.print_line("Using dev installer path: " + path.string());
      return path;
    }
  }
  return Failure{"Installer not found. Checked bundled paths: " + packaged[0] + ", " + packaged[1] +
                 " and dev paths under " + root.string()};
}

// The setup card's install action. On Linux the program makes the virtual microphone on the sound
// server (making it twice leaves one); nothing of the user's is written, so after a sound-server
// restart the card finds it missing and offers this action again. On Windows the vendor's
// installer runs.
Result<std::string> AudioEnvironment::install_virtual_microphone() {
  if (platform_.virtual_microphone) return platform_.virtual_microphone->make();

  // The vendor's page is a courtesy; the installer runs whether or not it opened.
  (void)platform_.open_url(platform_.vendor_home_url);

  auto installer = locate_installer(kInstallerPreferred);
  // When both searches fail, the user sees the error of this second one.
  if (!installer) installer = locate_installer(kInstallerFallback);
  if (!installer) return Failure{installer.error()};

  platform_.print_line("Launching Windows VB-Cable installer: " + installer.value().string());
  auto code = platform_.run_installer(installer.value());
  if (!code) return Failure{"Failed to launch VB-CABLE installer: " + code.error()};
  if (code.value() != 0) return Failure{installer_exit_message(code.value(), platform_.vendor_host)};
  return std::string(
      "VB-Cable installer finished. Restart Windows if the VB-Cable installer asks for it, then reopen Tolkaris or "
      "refresh audio devices.");
}

}  // namespace tolkaris::shell
