/*
 * Checks how a recognition URL is split into host, port, path and authority, and how unusable URLs
 * are refused. Both tests run parse_recognition_address() over a table: one compares the parsed
 * fields, the other expects a RecognitionAddressError whose text leaves out the credential held in
 * the URL.
 */
#include <gtest/gtest.h>

#include "engine/recognition/recognition_address.h"

namespace tolkaris::engine {
namespace {

TEST(RecognitionAddress, HostPortAndPathOfUsableAddresses) {
  // A missing port becomes 443, a missing or bare "/" path becomes /v1/listen, and a query is left
  // out of the path. IPv6 hosts lose their brackets in host and get them back in authority(), as
  // in "[2001:db8::7]:443".
  const struct {
    const char* url;
    const char* host;
    const char* port;
    const char* path;
    const char* authority;
    bool ip;
  } cases[] = {
      {"wss://api.rec.example/v1/listen", "api.rec.example", "443", "/v1/listen", "api.rec.example:443", false},
      {"WSS://api.rec.example:8443/v1/listen?model=x", "api.rec.example", "8443", "/v1/listen", "api.rec.example:8443",
       false},
      {"wss://api.rec.example", "api.rec.example", "443", "/v1/listen", "api.rec.example:443", false},
      {"wss://api.rec.example/", "api.rec.example", "443", "/v1/listen", "api.rec.example:443", false},
      {"wss://127.0.0.1:9443/", "127.0.0.1", "9443", "/v1/listen", "127.0.0.1:9443", true},
      {"wss://[::1]:9443/v1/listen", "::1", "9443", "/v1/listen", "[::1]:9443", true},
      {"wss://[2001:db8::7]/proxy/listen", "2001:db8::7", "443", "/proxy/listen", "[2001:db8::7]:443", true},
  };
  for (const auto& c : cases) {
    const RecognitionAddress a = parse_recognition_address(c.url);
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.path, c.path) << c.url;
    EXPECT_EQ(a.authority(), c.authority) << c.url;
    EXPECT_EQ(a.host_is_ip, c.ip) << c.url;
  }
}

TEST(RecognitionAddress, UnusableAddressesAreRefusedWithoutRepeatingThem) {
  for (const char* url : {"", "api.rec.example/v1/listen", "https://api.rec.example/v1/listen", "wss://",
                          "wss://[::1/v1/listen", "wss://host:99999/v1/listen", "wss://secret-token@:443/x"}) {
    try {
      (void)parse_recognition_address(url);
      // Non-fatal, so the remaining addresses are still tried.
      ADD_FAILURE() << "accepted: " << url;
    } catch (const RecognitionAddressError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tolkaris::engine
