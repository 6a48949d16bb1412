/*
 * Checks text that goes into requests: percent-encoding, joining a base address with a path, and
 * the headers for the hosted service.
 */
#include <gtest/gtest.h>

#include "engine/net/hosted_headers.h"
#include "engine/net/percent_encoding.h"

namespace tolkaris::net {
namespace {

TEST(PercentEncoding, OnlyUnreservedBytesStayAsTheyAre) {
  const struct {
    const char* text;
    bool plus;
    const char* encoded;
  } cases[] = {
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"a b&c=d/e?f", false, "a%20b%26c%3Dd%2Fe%3Ff"},
      {"a b+c", true, "a+b%2Bc"},
      {"Grüße", false, "Gr%C3%BC%C3%9Fe"},
      {"", false, ""},
  };
  // Encoding works on UTF-8 bytes, so "ü" becomes %C3%BC. With `plus` a blank turns into "+", and
  // a real plus must become %2B to stay distinct.
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.plus), c.encoded) << c.text;
}

TEST(HostedHeaders, UrlJoinAndAuthorizationOnlyWithAToken) {
  EXPECT_EQ(join_url("https://h.example//", "/api/x?y=1"), "https://h.example/api/x?y=1");
  EXPECT_EQ(join_url("https://h.example", "/api/x"), "https://h.example/api/x");
  EXPECT_EQ(hosted_headers("1.2.3", "tok"), (HeaderList{{"X-Tolkaris-Runtime-Mode", "brain"},
                                                        {"X-Tolkaris-Desktop-Version", "1.2.3"},
                                                        {"Authorization", "Bearer tok"}}));
  // Only the two X-Tolkaris headers remain without a token.
  EXPECT_EQ(hosted_headers("1.2.3", "").size(), 2U);
}

}  // namespace
}  // namespace tolkaris::net
