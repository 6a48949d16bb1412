// Hostile requests against the real backend program over loopback: deeply nested JSON and pages
// on the development-server ports.
#include <string>

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/raw_http.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::testing {
namespace {

std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class ApiHardeningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new BackendProcess();
    ASSERT_TRUE(backend_->wait_healthy()) << backend_->process().output();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static std::string send(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& headers = "Content-Type: application/json\r\n") {
    return raw_http_exchange(backend_->port(), backend_->request(method, path, headers, body));
  }
  static inline BackendProcess* backend_ = nullptr;
};

TEST_F(ApiHardeningTest, JsonNestedBeyondTheLimitIsRefusedOnEveryRouteAndServingGoesOn) {
  const std::string too_deep = "{\"voice\":" + nested_array(64) + "}";  // 65 levels with the object
  const std::string huge = "{\"voice\":" + nested_array(100000) + "}";
  const struct {
    std::string method;
    std::string path;
    std::string body;
    std::string headers;
  } cases[] = {
      {"PATCH", "/api/settings", too_deep, "Content-Type: application/json\r\n"},
      {"PATCH", "/api/settings", huge, "Content-Type: application/json; charset=utf-8\r\n"},
      {"PATCH", "/api/audio/devices", huge, "Content-Type: application/vnd.api+json\r\n"},
      {"POST", "/api/auth/external-callback", huge, "Content-Type: application/json\r\n"},
      {"POST", "/api/account/change-password", too_deep, "Content-Type: application/json\r\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(raw_status(reply), 400) << c.method << " " << c.path << "\n" << reply.substr(0, 300);
    EXPECT_EQ(raw_body(reply), "{\"ok\":false,\"error\":\"Request body is nested too deeply.\"}\n");
  }
  EXPECT_EQ(raw_status(send("GET", "/api/health", "")), 200) << backend_->process().output();
}

TEST_F(ApiHardeningTest, DeepestAcceptedSettingIsStoredAndReadBackLater) {
  // An object setting no caller sends is still stored; at the depth limit it reads back intact.
  const std::string deepest = nested_array(63);
  const std::string patched = send("PATCH", "/api/settings", "{\"voice\":" + deepest + "}");
  ASSERT_EQ(raw_status(patched), 200) << patched;
  // A later change writes the whole record back, the stored value with it.
  const std::string read = send("PATCH", "/api/settings", "{}");
  ASSERT_EQ(raw_status(read), 200);
  EXPECT_NE(raw_body(read).find(deepest), std::string::npos) << raw_body(read).substr(0, 300);
  // Brackets inside a text are not nesting.
  const std::string text = "{\"voice\":\"" + std::string(1000, '[') + "\"}";
  EXPECT_EQ(raw_status(send("PATCH", "/api/settings", text)), 200);
}

TEST_F(ApiHardeningTest, DevelopmentServerOriginsAreTrustedOnlyInDevelopmentBuilds) {
  for (const std::string origin :
       {"http://127.0.0.1:1420", "http://127.0.0.1:5173", "http://localhost:1420", "http://localhost:5173"}) {
    // The browser lets the page read the pending sign-in tokens only when its origin is echoed.
    const std::string read = raw_http_exchange(
        backend_->port(), backend_->request("GET", "/api/auth/external-session", "Origin: " + origin + "\r\n"));
    EXPECT_EQ(raw_header(read, "Access-Control-Allow-Origin"), build::kDevelopmentBuild ? origin : build::kVendorOrigin)
        << origin;
    // A change from such a page is refused outright in a release build (400: it got past the origin check).
    const std::string change = send("POST", "/api/auth/external-callback", "{}",
                                    "Origin: " + origin + "\r\nContent-Type: application/json\r\n");
    EXPECT_EQ(raw_status(change), build::kDevelopmentBuild ? 400 : 403) << origin << "\n" << change;
  }
}

}  // namespace
}  // namespace tolkaris::testing
