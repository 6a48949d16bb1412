#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/embedded_assets.h"
#include "util/result.h"

namespace tolkaris::shell {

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
int run_shell(int argc, char** argv, std::span<const EmbeddedAsset> assets);

}  // namespace tolkaris::shell
