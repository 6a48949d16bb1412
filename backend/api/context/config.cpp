/*
 * Merges a .env file into the environment, then reads the environment into an ApiConfig, throwing
 * ConfigError on a value it refuses so that start-up stops early. merge_dotenv must come first for
 * the file's values to count. The hosted address gets an extra check that picks the host out of
 * the URL and allows plain http only to this machine.
 */
#include "api/context/config.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "engine/recognition/recognition_address.h"
#include "engine/support/text.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::api {
namespace {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Needed where a variable set to an empty value must be treated differently from one that is not
// set.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::string trim(std::string_view s) { return std::string(engine::trim_ascii_space(s)); }

// One `NAME=value` line: optional "export ", blanks around the name, quotes around the value,
// and a trailing " # comment" on an unquoted value.
bool parse_dotenv_line(const std::string& raw, std::string& name, std::string& value) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return false;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
  const auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  name = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  if (name.empty()) return false;
  // Quotes are handled before comments, so a " #" inside a quoted value survives. A value that is
  // a single quote character fails the length check and is left alone.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  } else if (const auto hash = value.find(" #"); hash != std::string::npos) {
    value = trim(value.substr(0, hash));
  }
  return true;
}

bool is_loopback_host(std::string host) {
  host = engine::ascii_lower(host);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool hosted_address_allowed(const std::string& url) {
  const std::string lower = engine::ascii_lower(url);
  if (lower.rfind("https://", 0) == 0) return true;
  if (lower.rfind("http://", 0) != 0) return false;
  std::string authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 literal contains colons itself, so it is cut at the bracket: [::1]:8790 gives ::1.
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return is_loopback_host(host);
}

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
        // With overwriting off, the first of two lines for the same name is the one that counts.
        if (parse_dotenv_line(line, name, value)) ::setenv(name.c_str(), value.c_str(), 0);
      }
      // The nearest file ends the search, even if it sets nothing; files in higher directories are
      // not merged in.
      return candidate;
    }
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
    // strtol sets errno on overflow but doesn't clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
      throw ConfigError("API_PORT must be a port number, got \"" + env_value("API_PORT") + "\"");
    }
    config.app_port = static_cast<int>(port);
  }
  const std::string hosted = env_value("HOSTED_API_URL");
  const std::string public_url = env_value("PUBLIC_APP_URL");
  // The first non-empty source wins, and the check below applies to the built-in address as well.
  config.hosted_api_url = !hosted.empty() ? hosted : !public_url.empty() ? public_url : build::kHostedOrigin;
  // Every hosted call carries the user's bearer token; it travels in the clear only on this machine.
  // The message names the source, never the address (it may carry credentials).
  if (!hosted_address_allowed(config.hosted_api_url)) {
    const char* source = !hosted.empty()       ? "HOSTED_API_URL"
                         : !public_url.empty() ? "PUBLIC_APP_URL"
                                               : "the built-in hosted address";
    throw ConfigError(std::string(source) + " must be an https:// address (plain http:// only on a loopback address)");
  }
  if (env_present("TOLKARIS_APP_VERSION")) config.app_version = env_value("TOLKARIS_APP_VERSION");
  else config.app_version = build::kAppVersion;
  const std::string connections = trim(env_value("TOLKARIS_BRAIN_CONNECTIONS"));
  // Unset or blank leaves the default of reusing connections; an unknown word is refused rather
  // than ignored.
  if (connections == "per-call") {
    config.brain_connections_reused = false;
  } else if (!connections.empty() && connections != "reuse") {
    throw ConfigError("TOLKARIS_BRAIN_CONNECTIONS must be \"reuse\" or \"per-call\"");
  }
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
