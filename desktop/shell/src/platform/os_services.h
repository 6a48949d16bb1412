#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "audio/audio_environment.h"
#include "util/result.h"

namespace tolkaris::shell::platform {

// Operating-system facilities behind the audio-environment commands. One file per platform
// implements them (Linux: the desktop's sound server through pactl and libpulse, GIO for addresses).

// The names and descriptions of every playback and recording device the sound server knows, one
// device per line; the server's complaints go to `err`. Ends the query after `limit`.
Result<DeviceQueryOutput> query_sound_devices(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Opens the address with the user's default handler, as one argument no command interpreter
// parses; returns without waiting for the browser.
Status open_url_with_default_handler(const std::string& url);

// Starts the installer directly (no arguments, this process's environment) and waits until it
// exits; its exit code as a signed 32-bit number.
Result<std::int32_t> run_installer_and_wait(const std::filesystem::path& installer);

// A default AudioPlatform wired to the functions above.
AudioPlatform default_audio_platform(std::filesystem::path development_root, std::string vendor_home_url,
                                     std::string vendor_host);

}  // namespace tolkaris::shell::platform
