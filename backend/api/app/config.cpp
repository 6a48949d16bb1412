/*
 * Merges a .env file into the process environment and builds an ApiConfig from environment
 * variables. merge_dotenv has to run before read_config, which looks only at the environment.
 * Since setenv must not race with getenv in other threads, the merge belongs before threads start.
 */
#include "api/app/config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "engine/recognition/recognition_address.h"
#include "engine/support/text.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::api {
namespace {

// Unset and set-but-empty both come back as an empty string; env_present tells them apart.
std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::string trim(std::string_view s) { return std::string(engine::trim_ascii_space(s)); }

// One `NAME=value` line: optional "export ", blanks around the name, quotes around the value,
// and a trailing " # comment" on an unquoted value.
bool parse_dotenv_line(const std::string& raw, std::string& name, std::string& value) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return false;
  if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
  const auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  name = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  if (name.empty()) return false;
  // The length check keeps a lone quote from serving as both ends. Quoted text is taken as it
  // stands, so "a # b" keeps its hash, while the same text unquoted becomes a.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  } else if (const auto hash = value.find(" #"); hash != std::string::npos) {
    value = trim(value.substr(0, hash));
  }
  return true;
}

}  // namespace

std::filesystem::path merge_dotenv(const std::filesystem::path& start) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  while (true) {
    const fs::path candidate = dir / ".env";
    if (fs::is_regular_file(candidate, ec)) {
      std::ifstream in(candidate);
      std::string line, name, value;
      while (std::getline(in, line)) {
        // The last argument 0 forbids overwriting, so when a name appears twice in the file the
        // first line wins.
        if (parse_dotenv_line(line, name, value)) ::setenv(name.c_str(), value.c_str(), 0);
      }
      return candidate;
    }
    // The root directory is its own parent, which is what ends the climb.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return {};
    dir = dir.parent_path();
  }
}

ApiConfig read_config() {
  ApiConfig config;
  if (env_present("API_HOST")) config.app_host = env_value("API_HOST");
  if (env_present("API_PORT")) {
    const std::string text = trim(env_value("API_PORT"));
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it can't use, so 80a leaves end on the a and is refused.
    // Port 0 passes.
    if (text.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
      throw ConfigError("API_PORT must be a port number, got \"" + env_value("API_PORT") + "\"");
    }
    config.app_port = static_cast<int>(port);
  }
  const std::string hosted = env_value("HOSTED_API_URL");
  const std::string public_url = env_value("PUBLIC_APP_URL");
  // An empty variable counts as unset here and falls through to the next source.
  config.hosted_api_url = !hosted.empty() ? hosted : !public_url.empty() ? public_url : build::kHostedOrigin;
  // Unlike the addresses, a version that is set but empty is kept as empty.
  if (env_present("TOLKARIS_APP_VERSION")) config.app_version = env_value("TOLKARIS_APP_VERSION");
  else config.app_version = build::kAppVersion;
  const std::string deepgram = env_value("TOLKARIS_DEEPGRAM_URL");
  config.deepgram_url = !deepgram.empty() ? deepgram : build::kDeepgramUrl;
  // A bad address would otherwise surface only once a session has started.
  try {
    (void)engine::parse_recognition_address(config.deepgram_url);
  } catch (const engine::RecognitionAddressError& e) {
    throw ConfigError(std::string("TOLKARIS_DEEPGRAM_URL: ") + e.what());
  }
  return config;
}

}  // namespace tolkaris::api
