#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/embedded_assets.h"
#include "util/result.h"

namespace tolkaris::shell {

class WebHost;

// What a test build of the program adds around the window's life; the shipped program adds nothing.
struct ShellHooks {
  // Runs once the window is open, before the event loop; a failure ends the start-up with its text.
  std::function<Status(WebHost&)> on_web_host_ready;
  // Runs once the event loop has ended, while the window's host is still there.
  std::function<void()> on_event_loop_end;
};

struct ShellOptions {
  // Load the interface from the development server instead of the embedded assets.
  bool development = false;
  bool console_to_stdout = false;
  std::filesystem::path development_trusted_certificates;
};

// Reads the command line (after the toolkit took its own options) and the environment:
// "--dev", TOLKARIS_UI_CONSOLE_STDOUT=1, TOLKARIS_DEV_TRUST_CA=<pem path>.
Result<ShellOptions> parse_shell_options(const std::vector<std::string>& args);

// The whole application: start-up in order, the event loop, the close hook; the exit code. `assets`
// is the interface the window shows, the set the program was linked with.
int run_shell(int argc, char** argv, std::span<const EmbeddedAsset> assets, const ShellHooks& hooks = {});

}  // namespace tolkaris::shell
