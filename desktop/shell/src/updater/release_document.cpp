/*
 * Turns the updater's JSON answer into a ReleaseDocument for one platform, or into a Failure with
 * the reason. ReleaseDocument::parse checks the top level first, then the version, the date and
 * last the package entry, so the first bad field decides the message. The package entry comes from
 * `platforms` when that key is present and from the top level otherwise, and both ways end in
 * package_entry. The signature is only carried along as text here; nothing in this code checks it.
 */
#include "updater/release_document.h"

#include <cctype>

namespace tolkaris::shell {
namespace {

// Reads exactly `count` digits at `pos`, so "2026-12" at 5 for 2 gives 12. Text that is too short
// fails before any character is read. After a failure `value` may hold a partial number and must
// not be used.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, because it indexes the table. 2000 is a leap year through the rule of
// 400, while 1900 is not and gets 28 days.
int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A value of the wrong type counts as absent, so a malformed optional field does not reject the
// release.
std::optional<std::string> optional_text(const nlohmann::ordered_json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct PackageEntry {
  std::string url;
  std::string signature;
};

Result<PackageEntry> package_entry(const nlohmann::ordered_json& holder) {
  const auto url = holder.find("url");
  if (url == holder.end() || !url->is_string()) return Failure{"the `url` field was not set on the updater response"};
  const auto signature = holder.find("signature");
  if (signature == holder.end() || !signature->is_string()) {
    return Failure{"the `signature` field was not set on the updater response"};
  }
  return PackageEntry{url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace

bool is_rfc3339_date_time(std::string_view t) {
  // full-date "T" partial-time time-offset
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test has to come before the fixed indexes: 20 characters is the shortest full form,
  // as in "2026-12-15T10:00:00Z", and it also covers t[19] further down.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day)) {
    return false;
  }
  // The month range is tested first, since days_in_month may only be called with a valid month.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (!digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return false;
  }
  // A leap second may appear as :60.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t pos = 19;
  // A fraction may have any number of digits but needs at least one, so "10:00:00.Z" is refused.
  if (t[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos])) != 0) ++pos;
    if (pos == start) return false;
  }
  // The fraction can run to the end of the text, as in "10:00:00.5"; without an offset that is not
  // a full date-time.
  if (pos >= t.size()) return false;
  if (t[pos] == 'Z' || t[pos] == 'z') return pos + 1 == t.size();
  if (t[pos] != '+' && t[pos] != '-') return false;
  int offset_hour = 0, offset_minute = 0;
  // An offset such as "+01:00" is six characters and must end the text. Testing the length first
  // keeps t[pos + 3] in range.
  return pos + 6 == t.size() && digits(t, pos + 1, 2, offset_hour) && t[pos + 3] == ':' &&
         digits(t, pos + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Result<ReleaseDocument> ReleaseDocument::parse(const nlohmann::ordered_json& document, const UpdateTarget& target) {
  if (!document.is_object()) return Failure{"Could not fetch a valid release JSON from the remote"};
  ReleaseDocument release;
  release.raw = document;

  const auto version = document.find("version");
  if (version == document.end() || !version->is_string()) {
    return Failure{"the `version` field was not set on the updater response"};
  }
  release.version = version->get<std::string>();
  auto semantic = SemanticVersion::parse(release.version);
  if (!semantic) return Failure{"the `version` field of the updater response is invalid: " + semantic.error()};
  release.semantic_version = semantic.value();

  release.notes = optional_text(document, "notes");
  if (const auto date = document.find("pub_date"); date != document.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339_date_time(date->get<std::string>())) {
      return Failure{"the `pub_date` field of the updater response is not an RFC 3339 date-time: " + date->dump()};
    }
    release.pub_date = date->get<std::string>();
  }

  Result<PackageEntry> entry = Failure{""};
  // The mere presence of `platforms` rules out the top-level fields: a null there is an error, not
  // a fallback.
  if (const auto platforms = document.find("platforms"); platforms != document.end()) {
    if (!platforms->is_object()) return Failure{"the `platforms` field of the updater response is not an object"};
    const std::string key = target.target + "-" + target.arch;
    // The exact key wins, then the installer kinds in their listed order. For linux and x86_64
    // that is "linux-x86_64", then "linux-x86_64-tgz". An exact key whose value is not an object
    // fails without trying the kinds.
    auto found = platforms->find(key);
    for (const char* kind : kInstallerKinds) {
      if (found != platforms->end()) break;
      found = platforms->find(key + "-" + kind);
    }
    if (found == platforms->end() || !found->is_object()) {
      return Failure{"the platform `" + key + "` was not found on the response `platforms` object"};
    }
    entry = package_entry(*found);
  } else {
    entry = package_entry(document);
  }
  if (!entry) return Failure{entry.error()};
  release.url = std::move(entry.value().url);
  release.signature = std::move(entry.value().signature);
  return release;
}

}  // namespace tolkaris::shell
