#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tolkaris::api {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process configuration, read once at start-up from the environment.
struct ApiConfig {
  std::string app_host = "127.0.0.1";  // API_HOST
  int app_port = 8790;                 // API_PORT
  std::string hosted_api_url;          // HOSTED_API_URL, else PUBLIC_APP_URL, else the built-in origin
  std::string app_version = "0.3.1";   // TOLKARIS_APP_VERSION
  std::string deepgram_url;            // TOLKARIS_DEEPGRAM_URL, else the built-in endpoint
  // TOLKARIS_BRAIN_CONNECTIONS: "reuse" (the default) or "per-call", a fresh connection per brain call.
  bool brain_connections_reused = true;
};

// Merges the first `.env` file found in `start` or one of its parents into the environment.
// Variables already set keep their values. Returns the file used, or an empty path.
std::filesystem::path merge_dotenv(const std::filesystem::path& start);

// The hosted base address may receive the bearer token: https://, or http:// to a loopback host
// (127.0.0.0/8, ::1, "localhost").
bool hosted_address_allowed(const std::string& url);

// Reads the configuration table; throws ConfigError for an API_PORT that is not a port number,
// a recognition address that cannot be used and a hosted address that is not allowed.
ApiConfig read_config();

}  // namespace tolkaris::api
