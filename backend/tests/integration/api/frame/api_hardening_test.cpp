// Hostile requests against the real backend program over loopback: deeply nested JSON and pages
// on the development-server ports, oversized bodies and header blocks, bodies smuggling a second
// request past a refusal, ambiguous framing.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/raw_http.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::testing {
namespace {

// Sends oversized, too deeply nested, badly framed or foreign-origin requests to one shared
// backend, then checks the reply and what the backend did with the bytes that followed. The probe
// for the latter is a pair: a planting request, sent behind or inside another request, stores
// marked sign-in tokens if it is served, and a later read of the hand-off slot shows whether it
// was. Nesting cases build their input from runs of brackets, n opening and n closing for depth n.
// Settings stored by one case stay in the process for the next, and most cases end with a health
// request to show that it still serves.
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
  // Passing `headers` replaces the default, so a caller that adds a field such as Origin must
  // repeat the Content-Type if it wants JSON.
  static std::string send(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& headers = "Content-Type: application/json\r\n") {
    return raw_http_exchange(backend_->port(), backend_->request(method, path, headers, body));
  }
  // The port matters: a Host without it is answered with 403, which would hide the answer a case
  // is after.
  static std::string host_field() { return "Host: 127.0.0.1:" + std::to_string(backend_->port()) + "\r\n"; }
  // What a web page of an allowed origin may send: sign-in tokens for the hand-off slot.
  static std::string planting_request() {
    const std::string body = R"({"access_token":"planted-access","refresh_token":"planted-refresh"})";
    // Valid in every respect, with an accepted origin and an exact length, so that only the
    // handling of the request before it can keep it from being served. A probe that would be
    // refused on its own would prove nothing.
    return "POST /api/auth/external-callback HTTP/1.1\r\n" + host_field() + "Origin: " + build::kVendorOrigin +
           "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // Takes what the hand-off slot holds; true when it held the planted tokens.
  static bool take_planted() {
    const std::string read = send("GET", "/api/auth/external-session", "");
    // Looks for the access token's marker alone; an empty slot or other tokens give false.
    return raw_body(read).find("planted-access") != std::string::npos;
  }
  static inline BackendProcess* backend_ = nullptr;
};

TEST_F(ApiHardeningTest, JsonNestedBeyondTheLimitIsRefusedOnEveryRouteAndServingGoesOn) {
  const std::string too_deep = "{\"voice\":" + nested_array(64) + "}";  // 65 levels with the object
  // 100,001 levels in about 200 KB, well under the 1 MiB bound for ordinary bodies, so the refusal
  // must be for depth (400) and not for size (413).
  const std::string huge = "{\"voice\":" + nested_array(100000) + "}";
  // The rows vary the route and the JSON content type, with a charset parameter and with a +json
  // suffix, so that neither offers a way around the depth check.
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
  // A parser that recurses once per level could run out of stack on the huge body and take the
  // process down; this request shows that it is still there.
  EXPECT_EQ(raw_status(send("GET", "/api/health", "")), 200) << backend_->process().output();
}

TEST_F(ApiHardeningTest, DeepestAcceptedSettingIsStoredAndReadBackLater) {
  // An object setting no caller sends is still stored; at the depth limit it reads back intact.
  const std::string deepest = nested_array(63);
  // 63 arrays inside the object make 64 levels, the deepest accepted; the case above is refused at
  // 65.
  const std::string patched = send("PATCH", "/api/settings", "{\"voice\":" + deepest + "}");
  ASSERT_EQ(raw_status(patched), 200) << patched;
  // A later change writes the whole record back, the stored value with it.
  const std::string read = send("PATCH", "/api/settings", "{}");
  ASSERT_EQ(raw_status(read), 200);
  // Searches for the unbroken run of brackets, so the nested value must come back complete and
  // without blanks between the brackets.
  EXPECT_NE(raw_body(read).find(deepest), std::string::npos) << raw_body(read).substr(0, 300);
  // Brackets inside a text are not nesting.
  const std::string text = "{\"voice\":\"" + std::string(1000, '[') + "\"}";
  // The 1000 brackets are far past the limit of 64 and must not be counted. Storing this text also
  // replaces the deep value, which would otherwise stay in the shared settings.
  EXPECT_EQ(raw_status(send("PATCH", "/api/settings", text)), 200);
}

TEST_F(ApiHardeningTest, DevelopmentServerOriginsAreTrustedOnlyInDevelopmentBuilds) {
  for (const std::string origin :
       {"http://127.0.0.1:1420", "http://127.0.0.1:5173", "http://localhost:1420", "http://localhost:5173"}) {
    // The browser lets the page read the pending sign-in tokens only when its origin is echoed.
    const std::string read = raw_http_exchange(
        backend_->port(), backend_->request("GET", "/api/auth/external-session", "Origin: " + origin + "\r\n"));
    // The build constant chooses the expectation, so the case holds in both kinds of build. In a
    // release build the reply names the vendor origin, which does not match the page's, and the
    // browser withholds the body.
    EXPECT_EQ(raw_header(read, "Access-Control-Allow-Origin"), build::kDevelopmentBuild ? origin : build::kVendorOrigin)
        << origin;
    // A change from such a page is refused outright in a release build (400: it got past the origin check).
    const std::string change = send("POST", "/api/auth/external-callback", "{}",
                                    "Origin: " + origin + "\r\nContent-Type: application/json\r\n");
    // The empty object carries no tokens, so 400 means the handler was reached and turned it down;
    // nothing is left in the slot either way.
    EXPECT_EQ(raw_status(change), build::kDevelopmentBuild ? 400 : 403) << origin << "\n" << change;
  }
}

TEST_F(ApiHardeningTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(backend_->port()) + "\r\n";
  // Ordinary bodies may have 1 MiB, 1,048,576 bytes, and the voice upload 32 MiB; the computed
  // lengths are one byte over. A number too long for any integer type must count as too large and
  // not wrap to a small one, while text that is no number is malformed and gets 400.
  const struct {
    std::string path;
    std::string length;
    int status;
  } cases[] = {
      {"/api/settings", std::to_string(1024 * 1024 + 1), 413},
      {"/api/settings", "10737418240", 413},                 // 10 GB declared, nothing sent
      {"/api/settings", "99999999999999999999999999", 413},  // beyond any integer
      {"/api/custom-voice", "10737418240", 413},
      {"/api/custom-voice", std::to_string(32 * 1024 * 1024 + 1), 413},
      {"/api/settings", "12abc", 400},
  };
  for (const auto& c : cases) {
    // The settings route takes PATCH and the voice route POST; the wrong method would bring 405 in
    // place of the size check.
    const std::string method = c.path == "/api/settings" ? "PATCH" : "POST";
    // Only the head is sent: the answer must come without waiting for the body.
    const std::string reply =
        raw_http_exchange(backend_->port(),
                          method + " " + c.path + " HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nContent-Length: " + c.length + "\r\n\r\n",
                          "127.0.0.1", std::chrono::seconds(1));
    // The exchange is limited to one second, so a backend that waits for the body leaves no status
    // to compare.
    EXPECT_EQ(raw_status(reply), c.status) << c.path << " " << c.length << "\n" << reply;
    // The declared body may still arrive, and on a connection kept open its bytes would be taken
    // for the next request.
    EXPECT_EQ(raw_header(reply, "Connection"), "close") << c.path << " " << c.length;
  }
  // A chunked body declares no length; it is bounded once read.
  const std::string chunk(1024 * 1024 + 16, ' ');
  char size_line[32];
  // Chunk sizes are written in hexadecimal: 1 MiB + 16 is 1,048,592 bytes, which gives "100010".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  const std::string chunked = raw_http_exchange(
      backend_->port(),
      "PATCH /api/settings HTTP/1.1\r\n" + host +
          "Connection: close\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line +
          chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(raw_status(chunked), 413);
  // The voice upload keeps room for a recording larger than any ordinary body.
  const std::string upload = raw_http_exchange(
      backend_->port(), "POST /api/custom-voice HTTP/1.1\r\n" + host +
                            "Connection: close\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                            std::to_string(2 * 1024 * 1024) + "\r\n\r\n" + std::string(2 * 1024 * 1024, 'x'));
  // The body is 2 MiB of filler and no real multipart form, so it may well be refused for its
  // content; only a refusal for size would be wrong.
  EXPECT_NE(raw_status(upload), 413) << upload.substr(0, 300);
  EXPECT_EQ(raw_status(send("GET", "/api/health", "")), 200);
}

TEST_F(ApiHardeningTest, MoreThanAHundredHeaderFieldsAreRefused) {
  // The request has a few fields of its own: 90 fillers leave room for them below the limit of
  // 100, while 101 exceed it by themselves.
  for (const std::size_t extra : {90, 101}) {
    std::string headers;
    for (std::size_t i = 0; i < extra; ++i) headers += "X-Filler-" + std::to_string(i) + ": x\r\n";
    const std::string reply = raw_http_exchange(backend_->port(), backend_->request("GET", "/api/health", headers));
    EXPECT_EQ(raw_status(reply), extra > 100 ? 431 : 200) << extra;
  }
}

TEST_F(ApiHardeningTest, BodyOfARequestAnsweredBeforeItIsReadIsNeverServed) {
  std::string filler;
  for (int i = 0; i < 101; ++i) filler += "X-Filler-" + std::to_string(i) + ": x\r\n";
  const std::string inner = planting_request();
  // Covers the planting request exactly, making it the body of the outer one. A backend that
  // answers early and goes on reading the connection would meet it as a complete second request.
  const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";
  // Each row is answered for a different reason without its body being needed, the two plain GETs
  // even with success. The row that declares 2,000,000 bytes is over the 1 MiB bound and sends
  // only the planting request.
  const struct {
    const char* name;
    std::string head;  // request line and fields, the body's framing included
    int status;
  } cases[] = {
      {"foreign Origin",
       "POST /api/shutdown HTTP/1.1\r\n" + host_field() +
           "Origin: https://evil.example\r\nContent-Type: text/plain\r\n" + length,
       403},
      {"foreign Host",
       "PATCH /api/settings HTTP/1.1\r\nHost: attacker.example:" + std::to_string(backend_->port()) + "\r\n" + length,
       403},
      {"wrong method", "DELETE /api/health HTTP/1.1\r\n" + host_field() + length, 405},
      {"pre-flight", "OPTIONS /api/settings HTTP/1.1\r\n" + host_field() + "Origin: https://evil.example\r\n" + length,
       204},
      {"declared too large", "PATCH /api/settings HTTP/1.1\r\n" + host_field() + "Content-Length: 2000000\r\n", 413},
      {"too many fields", "POST /api/shutdown HTTP/1.1\r\n" + host_field() + filler + length, 431},
      {"GET with a body", "GET /api/health HTTP/1.1\r\n" + host_field() + length, 200},
      {"GET with a chunked body", "GET /api/health HTTP/1.1\r\n" + host_field() + "Transfer-Encoding: chunked\r\n",
       200},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_http_exchange(backend_->port(), c.head + "\r\n" + inner);
    // Collects the status of every reply on the connection: a second entry would mean that the
    // body was served as a request.
    EXPECT_EQ(raw_statuses(reply), std::vector<int>{c.status}) << c.name << "\n" << reply;
    EXPECT_EQ(raw_header(reply, "Connection"), "close") << c.name;
    // Checked separately from the replies, because the body could take effect without its answer
    // reaching the client.
    EXPECT_FALSE(take_planted()) << c.name;
  }
  // The same with a body that ends the backend.
  const std::string shutdown = "POST /api/shutdown HTTP/1.1\r\n" + host_field() + "Content-Length: 0\r\n\r\n";
  // The foreign Origin gets the outer request refused. The inner one has no Origin and would be
  // accepted on its own, so a process that ends shows that the body was served.
  const std::string reply = raw_http_exchange(
      backend_->port(), "POST /api/shutdown HTTP/1.1\r\n" + host_field() + "Origin: https://evil.example\r\n" +
                            "Content-Length: " + std::to_string(shutdown.size()) + "\r\n\r\n" + shutdown);
  EXPECT_EQ(raw_statuses(reply), std::vector<int>{403}) << reply;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a shutdown would have ended it by now
  // An accepted shutdown answers first and exits a little later, so this check means something
  // only after the pause.
  EXPECT_TRUE(backend_->process().running());
  EXPECT_EQ(raw_status(send("GET", "/api/health", "")), 200);
}

TEST_F(ApiHardeningTest, ChunkedBodyIsRefusedOnceItPassesTheRoutesBoundWithoutWaitingForItsEnd) {
  // The size line is hexadecimal, 0x10000 = 65,536 bytes, and has to match the data that follows.
  const std::string piece = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";  // 64 KiB chunks
  // The first and last rows pass their bound by adding up chunks. The middle one declares
  // 2,147,483,647 bytes in a single chunk but sends 1 MiB and one byte, so the bound must apply
  // without the whole chunk having arrived.
  const struct {
    const char* name;
    std::string head;
    std::string body;  // never finished: the answer cannot wait for the last chunk
  } cases[] =
      {
          {"settings, 64 KiB chunks",
           "PATCH /api/settings HTTP/1.1\r\n" + host_field() + "Content-Type: application/json\r\n",
           [&] {
    std::string body;
    // 16 pieces are exactly 1 MiB, which is still within the bound; the 17th goes past it.
    for (int i = 0; i < 17; ++i) body += piece;
    return body;
           }()},
          {"settings, one chunk declaring 2 GiB", "PATCH /api/settings HTTP/1.1\r\n" + host_field(),
           "7fffffff\r\n" + std::string(1024 * 1024 + 1, ' ')},
          {"voice upload past its own bound",
           "POST /api/custom-voice HTTP/1.1\r\n" + host_field() + "Content-Type: application/octet-stream\r\n",
           [&] {
    std::string body;
    // 16 pieces make 1 MiB, so 32 * 16 reach the voice route's 32 MiB exactly and one more exceeds
    // it.
    for (int i = 0; i < 32 * 16 + 1; ++i) body += piece;
    return body;
           }()},
    };
  for (const auto& c : cases) {
    const std::string reply = raw_http_exchange(
        backend_->port(), c.head + "Transfer-Encoding: chunked\r\n\r\n" + c.body, "127.0.0.1", std::chrono::seconds(4));
    // The final zero-size chunk is not sent, so a backend that reads to the end of the body would
    // give no status within the four seconds.
    EXPECT_EQ(raw_statuses(reply), std::vector<int>{413}) << c.name << "\n" << reply.substr(0, 300);
    EXPECT_EQ(raw_body(reply), "{\"ok\":false,\"error\":\"Request body is too large.\"}\n") << c.name;
    EXPECT_EQ(raw_header(reply, "Connection"), "close") << c.name;
  }
  EXPECT_EQ(raw_status(send("GET", "/api/health", "")), 200);
}

TEST_F(ApiHardeningTest, AmbiguousFramingIsRefusedAndEndsTheConnection) {
  // Left open on purpose: each row adds its own framing fields and the blank line that ends the
  // head.
  const std::string settings = "PATCH /api/settings HTTP/1.1\r\n" + host_field() + "Content-Type: application/json\r\n";
  // In the refused rows two readers could disagree on where the body ends. With lengths 2 and 40,
  // one stops after "{}" and the other swallows 38 bytes of the next request. The first row is
  // refused although both readings end at the same byte, as "0\r\n\r\n" is 5 bytes long. A coding
  // applied before chunked is well formed but not supported, hence 501 and not 400.
  const struct {
    const char* name;
    std::string request;
    int status;
    // True only where the end of the body is beyond doubt, so that the connection can carry on
    // with the next request.
    bool next_served;  // the planting request sent after it on the same connection
  } cases[] = {
      {"length and chunked", settings + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, false},
      {"lengths that differ", settings + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}", 400, false},
      {"two Host fields", "GET /api/health HTTP/1.1\r\n" + host_field() + host_field() + "\r\n", 400, false},
      {"blank before the colon", settings + "Transfer-Encoding : chunked\r\nContent-Length: 2\r\n\r\n{}", 400, false},
      {"chunked not last", settings + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, false},
      {"coding besides chunked", settings + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501, false},
      {"chunked from HTTP/1.0",
       "PATCH /api/settings HTTP/1.0\r\n" + host_field() +
           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, false},
      {"bare LF after chunk data", settings + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\n0\r\n\r\n", 400, false},
      {"identical lengths", settings + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 200, true},
      {"chunked body read to its end", settings + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, true},
  };
  for (const auto& c : cases) {
    // Both requests go out in one piece on one connection, so the second one's bytes may already
    // be there when the first is judged.
    const std::string reply = raw_http_exchange(backend_->port(), c.request + planting_request());
    // A served follow-up adds its own 200 behind the first status; after a refusal the list must
    // end with that one entry.
    const std::vector<int> expected = c.next_served ? std::vector<int>{c.status, 200} : std::vector<int>{c.status};
    EXPECT_EQ(raw_statuses(reply), expected) << c.name << "\n" << reply;
    if (!c.next_served) {
      EXPECT_EQ(raw_header(reply, "Connection"), "close") << c.name;
    }
    // The two accepted rows expect true, which shows that the probe does plant tokens when it is
    // served and gives the false results of the other rows their weight.
    EXPECT_EQ(take_planted(), c.next_served) << c.name;
  }
}

}  // namespace
}  // namespace tolkaris::testing
