/*
 * Parses version text and orders two parsed versions. parse cuts the text from the right: the
 * build part, then the pre-release part, and what remains must be exactly three numbers. compare
 * depends on parse having refused leading zeros, which lets it order numeric identifiers as text
 * without converting them.
 */
#include "updater/semantic_version.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tolkaris::shell {
namespace {

// Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers' checks refuse empty parts, which is how stray dots are caught. The views point into
// `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

// A number too large for 64 bits makes from_chars report an error, so it is refused and does not
// wrap.
bool numeric_part(std::string_view s, std::uint64_t& out) {
  // Numbers carry no leading zeros.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc{};
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  const Failure invalid{"\"" + std::string(text) + "\" is not a semantic version"};
  SemanticVersion v;
  std::string_view rest = text;
  // The build part must go first because it may hold dashes: in "1.0.0+a-b" the dash does not
  // start a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!identifier_chars(id)) return invalid;
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // "rc.01" is refused while "rc.0" passes; "0a1" passes too, since it is not all digits.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return invalid;
      v.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !numeric_part(core[0], v.major) || !numeric_part(core[1], v.minor) ||
      !numeric_part(core[2], v.patch)) {
    return invalid;
  }
  return v;
}

int SemanticVersion::compare(const SemanticVersion& other) const {
  if (major != other.major) return major < other.major ? -1 : 1;
  if (minor != other.minor) return minor < other.minor ? -1 : 1;
  if (patch != other.patch) return patch < other.patch ? -1 : 1;
  // With equal numbers, the version without a pre-release part is the later one: "1.0.0-rc.1"
  // sorts before "1.0.0".
  if (prerelease.empty() || other.prerelease.empty()) {
    if (prerelease.empty() == other.prerelease.empty()) return 0;
    return prerelease.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(prerelease.size(), other.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& a = prerelease[i];
    const std::string& b = other.prerelease[i];
    const bool a_num = all_digits(a), b_num = all_digits(b);
    if (a_num && b_num) {
      // Leading zeros are refused, so the longer number is the larger one.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      // Digit strings of equal length sort as text in numeric order, so identifiers of any length
      // compare without overflow.
      if (a != b) return a < b ? -1 : 1;
    } else if (a_num != b_num) {
      return a_num ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the shorter list sorts first: "1.0.0-alpha" comes before
  // "1.0.0-alpha.1".
  if (prerelease.size() == other.prerelease.size()) return 0;
  return prerelease.size() < other.prerelease.size() ? -1 : 1;
}

}  // namespace tolkaris::shell
