// Version order, dates, the endpoint address and the release document.
#include <gtest/gtest.h>

#include "updater/release_document.h"
#include "updater/semantic_version.h"
#include "updater/update_endpoint.h"

namespace tolkaris::shell {
namespace {

using nlohmann::ordered_json;

// Checks the pieces that decide whether an update is offered: version ordering, date validation,
// the request address and the parsed release document. They are exercised without a network, on
// literal inputs. This target, Linux on x86_64 running 0.3.1, fills the address placeholders and
// selects the entry in a release that lists several platforms.
const UpdateTarget kLinux{"linux", "x86_64", "0.3.1"};

TEST(SemanticVersionTest, OrdersBySemanticVersionPrecedence) {
  // Each version sorts strictly before the next.
  const char* ascending[] = {"0.3.0",      "0.3.1-alpha",  "0.3.1-alpha.1", "0.3.1-alpha.beta",
                             "0.3.1-beta", "0.3.1-beta.2", "0.3.1-beta.11", "0.3.1-rc.1",
                             "0.3.1",      "0.3.2",        "0.10.0",        "1.0.0"};
  // Twelve versions give eleven neighbouring pairs, each compared both ways so the sign must flip
  // with the order. The list holds cases that plain text sorting gets wrong: beta.2 is below
  // beta.11 and 0.3.2 below 0.10.0, because numeric parts compare as numbers. A pre-release such
  // as 0.3.1-rc.1 comes before 0.3.1 itself.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = SemanticVersion::parse(ascending[i]).value();
    const auto b = SemanticVersion::parse(ascending[i + 1]).value();
    EXPECT_LT(a.compare(b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b.compare(a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata takes no part in precedence, so the two compare as equal although their texts
  // differ.
  EXPECT_EQ(SemanticVersion::parse("0.3.1+build.7").value().compare(SemanticVersion::parse("0.3.1").value()), 0);
  // Besides wrong part counts and a v prefix, this covers leading zeros in the core (01) and in a
  // numeric pre-release part (-01), and a dash or plus with nothing after it.
  for (const char* bad : {"", "0.3", "0.3.1.4", "v0.3.1", "01.3.1", "0.3.1-", "0.3.1-01", "0.3.x", "0.3.1+"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad).ok()) << bad;
  }
}

TEST(Rfc3339Test, AcceptsDateTimesAndRefusesTheRest) {
  // The accepted spellings include lower-case t and z, a space as separator, fractional seconds,
  // numeric offsets, a leap day and second 60 for a leap second.
  for (const char* good : {"2026-12-15T10:00:00Z", "2026-12-15t10:00:00z", "2026-12-15T10:00:00.123456+01:00",
                           "2024-02-29T23:59:60-05:30", "2026-12-15 10:00:00Z"}) {
    EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
  }
  // The calendar is checked as well as the shape: 2025 has no 29 February, there is no month 13,
  // and hour 24 is refused. An offset needs its colon, a fraction needs digits, and nothing may
  // follow the zone.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T10:00:00", "2025-02-29T10:00:00Z", "2026-13-01T10:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00+0100", "yesterday", "2026-12-15T10:00:00Zjunk"}) {
    EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
  }
}

TEST(UpdateEndpointTest, FillsPlainAndPercentEncodedPlaceholders) {
  EXPECT_EQ(fill_update_endpoint(std::string("https://h.test") + kUpdateEndpointPath, kLinux),
            "https://h.test/api/desktop/update/linux/x86_64/0.3.1");
  // Braces may arrive percent-encoded in the configured address, so %7B and %7b must both count as
  // a brace.
  EXPECT_EQ(
      fill_update_endpoint("https://h.test/u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D", kLinux),
      "https://h.test/u/linux/x86_64/0.3.1");
  // Values are encoded; unknown placeholders stay as they are.
  EXPECT_EQ(fill_update_endpoint("https://h.test/{{current_version}}/{{other}}", {"linux", "x86_64", "1.0.0+a/b"}),
            "https://h.test/1.0.0%2Ba%2Fb/{{other}}");
}

ordered_json entry(const char* url = "https://h.test/p.tar.gz") { return {{"url", url}, {"signature", "c2ln"}}; }

TEST(ReleaseDocumentTest, ReadsTheSingleAndThePlatformsForms) {
  auto single = ReleaseDocument::parse({{"version", "0.3.2"},
                                        {"notes", "Fixes"},
                                        {"pub_date", "2026-12-15T10:00:00Z"},
                                        {"url", "https://h.test/a"},
                                        {"signature", "c2ln"}},
                                       kLinux);
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ(single.value().url, "https://h.test/a");
  EXPECT_EQ(single.value().notes, "Fixes");
  EXPECT_EQ(single.value().pub_date, "2026-12-15T10:00:00Z");

  // The Windows entry is listed first, so taking the first entry instead of looking up
  // linux-x86_64 would give the wrong address.
  auto exact = ReleaseDocument::parse(
      {{"version", "0.3.2"},
       {"platforms", {{"windows-x86_64", entry("https://h.test/w")}, {"linux-x86_64", entry("https://h.test/l")}}}},
      kLinux);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact.value().url, "https://h.test/l");
  // The date is optional: a document without one parses and leaves the field empty, whereas a
  // malformed one is an error.
  EXPECT_FALSE(exact.value().pub_date.has_value());

  // With no exact linux-x86_64 key, an entry whose key adds a package kind after it is accepted.
  auto by_kind = ReleaseDocument::parse({{"version", "0.3.2"}, {"platforms", {{"linux-x86_64-tgz", entry()}}}}, kLinux);
  ASSERT_TRUE(by_kind.ok()) << by_kind.error();
}

TEST(ReleaseDocumentTest, ReportsWhatIsMissingOrInvalid) {
  struct Case {
    const char* name;
    ordered_json document;
    const char* error;
  };
  // Each document has one thing wrong, so the expected fragment identifies the check that failed.
  // A numeric date is refused with the same message as a badly written one, not converted to text.
  const Case cases[] = {
      {"no url", {{"version", "0.3.2"}, {"signature", "c2ln"}}, "the `url` field was not set on the updater response"},
      {"no signature",
       {{"version", "0.3.2"}, {"url", "https://h.test/a"}},
       "the `signature` field was not set on the updater response"},
      {"platforms without ours",
       {{"version", "0.3.2"}, {"platforms", {{"windows-x86_64", entry()}}}},
       "the platform `linux-x86_64` was not found"},
      {"platform entry without signature",
       {{"version", "0.3.2"}, {"platforms", {{"linux-x86_64", {{"url", "https://h.test/a"}}}}}},
       "the `signature` field was not set"},
      {"bad date",
       {{"version", "0.3.2"}, {"pub_date", "15/12/2026"}, {"url", "https://h.test/a"}, {"signature", "c2ln"}},
       "not an RFC 3339 date-time"},
      {"date not a text",
       {{"version", "0.3.2"}, {"pub_date", 20261215}, {"url", "https://h.test/a"}, {"signature", "c2ln"}},
       "not an RFC 3339 date-time"},
      {"no version", {{"url", "https://h.test/a"}, {"signature", "c2ln"}}, "`version`"},
      {"bad version", {{"version", "latest"}, {"url", "https://h.test/a"}, {"signature", "c2ln"}}, "semantic version"},
      {"not an object", ordered_json::array({1, 2}), "Could not fetch a valid release JSON from the remote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ReleaseDocument::parse(c.document, kLinux);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace tolkaris::shell
