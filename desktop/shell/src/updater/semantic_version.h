#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tolkaris::shell {

// A semantic version (MAJOR.MINOR.PATCH with optional pre-release and build parts), ordered by
// semantic-version precedence: build metadata is ignored, a pre-release sorts before its release.
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;

  static Result<SemanticVersion> parse(std::string_view text);
  // <0, 0, >0 as `*this` sorts before, equal to or after `other`.
  [[nodiscard]] int compare(const SemanticVersion& other) const;
};

}  // namespace tolkaris::shell
