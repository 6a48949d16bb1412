// Hostile requests against the real backend program over loopback: deeply nested JSON and pages
// on the development-server ports, oversized bodies and header blocks.
#include <chrono>
#include <cstdio>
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

TEST_F(ApiHardeningTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(backend_->port()) + "\r\n";
  const struct {
    std::string path;
    std::string length;
    int status;
  } cases[] = {
      {"/api/settings", std::to_string(1024 * 1024 + 1), 413},
      {"/api/settings", "10737418240", 413},                  // 10 GB declared, nothing sent
      {"/api/settings", "99999999999999999999999999", 413},   // beyond any integer
      {"/api/custom-voice", "10737418240", 413},
      {"/api/custom-voice", std::to_string(32 * 1024 * 1024 + 1), 413},
      {"/api/settings", "12abc", 400},
  };
  for (const auto& c : cases) {
    const std::string method = c.path == "/api/settings" ? "PATCH" : "POST";
    // Only the head is sent: the answer must come without waiting for the body.
    const std::string reply = raw_http_exchange(
        backend_->port(), method + " " + c.path + " HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nContent-Length: " + c.length + "\r\n\r\n",
        "127.0.0.1", std::chrono::seconds(1));
    EXPECT_EQ(raw_status(reply), c.status) << c.path << " " << c.length << "\n" << reply;
    EXPECT_EQ(raw_header(reply, "Connection"), "close") << c.path << " " << c.length;
  }
  // A chunked body declares no length; it is bounded once read.
  const std::string chunk(1024 * 1024 + 16, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  const std::string chunked = raw_http_exchange(
      backend_->port(), "PATCH /api/settings HTTP/1.1\r\n" + host +
                            "Connection: close\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            size_line + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(raw_status(chunked), 413);
  // The voice upload keeps room for a recording larger than any ordinary body.
  const std::string upload = raw_http_exchange(
      backend_->port(), "POST /api/custom-voice HTTP/1.1\r\n" + host +
                            "Connection: close\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(2 * 1024 * 1024) + "\r\n\r\n" + std::string(2 * 1024 * 1024, 'x'));
  EXPECT_NE(raw_status(upload), 413) << upload.substr(0, 300);
  EXPECT_EQ(raw_status(send("GET", "/api/health", "")), 200);
}

TEST_F(ApiHardeningTest, MoreThanAHundredHeaderFieldsAreRefused) {
  for (const std::size_t extra : {90, 101}) {
    std::string headers;
    for (std::size_t i = 0; i < extra; ++i) headers += "X-Filler-" + std::to_string(i) + ": x\r\n";
    const std::string reply = raw_http_exchange(backend_->port(), backend_->request("GET", "/api/health", headers));
    EXPECT_EQ(raw_status(reply), extra > 100 ? 431 : 200) << extra;
  }
}

}  // namespace
}  // namespace tolkaris::testing
