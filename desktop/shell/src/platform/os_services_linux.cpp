/*
 * Implements the operating-system side of the audio commands for Linux. Device queries run pactl
 * once for playback and once for recording devices and condense its listing, addresses go to GIO,
 * and installers run as child processes. default_audio_platform ties these functions and the
 * caller's settings into one object.
 */
#include <gio/gio.h>

#include <sstream>

#include "platform/os_services.h"
#include "platform/process.h"
#include "support/console.h"

namespace tolkaris::shell::platform {
namespace {

// Keeps the "Name:" and "Description:" values of `pactl list sinks|sources`, one device a line.
std::string device_lines(const std::string& listing) {
  std::istringstream in(listing);
  std::string line;
  std::string out;
  std::string name;
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string field = line.substr(start);
    if (field.rfind("Name: ", 0) == 0) {
      // Remembered until the description arrives, since pactl prints the name first: "Name: out1"
      // then "Description: Speakers" gives "Speakers (out1)".
      name = field.substr(6);
    } else if (field.rfind("Description: ", 0) == 0) {
      out += field.substr(13) + " (" + name + ")\n";
    }
  }
  return out;
}

}  // namespace

Result<DeviceQueryOutput> query_sound_devices(std::chrono::milliseconds limit) {
  DeviceQueryOutput output;
  for (const char* kind : {"sinks", "sources"}) {
    // pactl's field names are translated; the C locale keeps them parseable.
    auto run = run_captured("pactl", {"list", kind}, {{"LC_ALL", "C"}}, limit);
    // If either query cannot complete, the lines already gathered are dropped with it.
    if (!run) return Failure{run.error()};
    output.out += device_lines(run.value().out);
    output.err += run.value().err;
  }
  return output;
}

Status open_url_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // Copy the message before the error that owns it is freed.
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return Failure{text};
  }
  return done();
}

Result<std::int32_t> run_installer_and_wait(const std::filesystem::path& installer) {
  SpawnOptions options;
  // Default options do no PATH lookup, so the installer must be given as a path.
  auto process = SpawnedProcess::spawn(installer, options);
  if (!process) return Failure{process.error()};
  return static_cast<std::int32_t>(process.value().wait());
}

AudioPlatform default_audio_platform(std::filesystem::path development_root, std::string vendor_home_url,
                                     std::string vendor_host) {
  AudioPlatform platform;
  // The lambda supplies the default time limit, which a plain function pointer would not carry.
  platform.query_sound_devices = [] { return query_sound_devices(); };
  platform.open_url = open_url_with_default_handler;
  platform.run_installer = run_installer_and_wait;
  platform.resource_dir = resource_directory;
  platform.virtual_microphone = create_sound_server_virtual_microphone();
  platform.development_root = std::move(development_root);
  platform.vendor_home_url = std::move(vendor_home_url);
  platform.vendor_host = std::move(vendor_host);
  platform.print_line = print_line;
  return platform;
}

}  // namespace tolkaris::shell::platform
