/*
 * Runs hosted_address_allowed over a table of URLs: https is accepted for a remote host, plain
 * http only when the host is loopback or localhost in any letter case, and any other scheme, a
 * missing scheme or an empty string is refused.
 */
#include <string>

#include <gtest/gtest.h>

#include "api/context/config.h"

namespace tolkaris::api {
namespace {

TEST(HostedAddress, HttpsAnywherePlainHttpOnlyOnLoopback) {
  // The whole host decides: 127.0.0.1.evil.example starts like a loopback address and is still
  // refused.
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://api.tolkaris.example", true},
      {"HTTPS://api.tolkaris.example/", true},
      {"http://127.0.0.1:8787", true},
      {"http://127.9.8.7", true},
      {"http://localhost:8787/base", true},
      {"http://LocalHost", true},
      {"http://[::1]:8787", true},
      {"http://api.tolkaris.example", false},
      {"http://10.0.0.5:8787", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example", false},
      // The user part is not the host.
      {"http://127.0.0.1@evil.example/", false},
      {"http://[::1", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8787", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hosted_address_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace tolkaris::api
