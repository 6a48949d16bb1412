#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/semantic_version.h"
#include "updater/update_endpoint.h"
#include "util/result.h"

namespace tolkaris::shell {

// A release offered by the update endpoint, resolved for one platform.
struct ReleaseDocument {
  std::string version;
  SemanticVersion semantic_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as sent, once it parsed as RFC 3339
  std::string url;                      // the package for this platform
  std::string signature;                // Base64 of the package's minisign signature file
  nlohmann::ordered_json raw;           // the whole document

  // Reads the document for `target`: `url` and `signature` at the top level, or the entry of
  // `platforms` keyed "<target>-<arch>", else "<target>-<arch>-<installer kind>".
  static Result<ReleaseDocument> parse(const nlohmann::ordered_json& document, const UpdateTarget& target);
};

// The installer kinds this platform can install, tried in order for the `platforms` fallback key.
#ifdef _WIN32
inline constexpr const char* kInstallerKinds[] = {"nsis", "msi"};
#else
inline constexpr const char* kInstallerKinds[] = {"tgz"};  // the .tar.gz of the installed tree
#endif

// True when `text` is an RFC 3339 date-time ("2026-12-15T10:00:00Z", "2026-12-15T10:00:00.5+01:00").
bool is_rfc3339_date_time(std::string_view text);

}  // namespace tolkaris::shell
