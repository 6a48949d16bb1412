/*
 * Describes the platform of this build and writes it into the update address. fill_update_endpoint
 * walks the template once from left to right and copies whatever is not a known placeholder.
 * Inserted values are not scanned again, so a value that looks like a placeholder stays as it is.
 */
#include "updater/update_endpoint.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tolkaris::shell {
namespace {

// Finds `needle` at `pos`, ignoring the case of letters (percent-encoding hex may be either case).
bool matches_at(std::string_view text, std::size_t pos, std::string_view needle, bool ignore_case) {
  // `pos` must not exceed the size of `text`, or the unsigned subtraction would wrap; the caller's
  // loop condition ensures this.
  if (text.size() - pos < needle.size()) return false;
  if (!ignore_case) return text.substr(pos, needle.size()) == needle;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) !=
        std::tolower(static_cast<unsigned char>(needle[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The preprocessor decides both names, so an x86_64 build reports "x86_64" even when it runs under
// emulation on another processor.
UpdateTarget build_update_target(std::string current_version) {
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* arch = "x86";
#elif defined(__arm__) || defined(_M_ARM)
  const char* arch = "arm";
#else
#error "unknown processor architecture for the updater"
#endif
#if defined(_WIN32)
  const char* target = "windows";
#elif defined(__APPLE__)
  const char* target = "darwin";
#else
  const char* target = "linux";
#endif
  return UpdateTarget{target, arch, std::move(current_version)};
}

std::string percent_encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The unsigned cast keeps bytes above 127 from becoming negative, which would break isalnum
    // and the table index. A '+' is 0x2B and becomes "%2B"; a multi-byte UTF-8 character is
    // encoded byte by byte.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string fill_update_endpoint(std::string_view endpoint, const UpdateTarget& target) {
  // Values are encoded before insertion, so a '/' or '+' in a version, as in "1.2.0+5", cannot
  // change the structure of the address.
  const std::pair<std::string_view, std::string> values[] = {
      {"target", percent_encode(target.target)},
      {"arch", percent_encode(target.arch)},
      {"current_version", percent_encode(target.current_version)}};
  std::string out;
  std::size_t pos = 0;
  while (pos < endpoint.size()) {
    bool replaced = false;
    for (const auto& [name, value] : values) {
      const std::string plain = "{{" + std::string(name) + "}}";
      const std::string encoded = "%7B%7B" + std::string(name) + "%7D%7D";
      if (matches_at(endpoint, pos, plain, false)) {
        pos += plain.size();
        replaced = true;
      } else if (matches_at(endpoint, pos, encoded, true)) {
        // The position moves by the length of the placeholder as written in the template, not by
        // that of the value. The encoded form ignores case throughout, the name included.
        pos += encoded.size();
        replaced = true;
      }
      if (replaced) out += value;
      if (replaced) break;
    }
    // Unknown placeholders pass through unchanged, one character at a time.
    if (!replaced) out.push_back(endpoint[pos++]);
  }
  return out;
}

}  // namespace tolkaris::shell
