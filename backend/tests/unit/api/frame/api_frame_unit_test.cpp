/*
 * Exercises the local API's plumbing: bearer token parsing, JSON encoding, reading the
 * configuration from environment variables, filling such variables from a .env file, and answering
 * raw HTTP bytes. The environment belongs to the process and outlives a test, so ConfigEnv saves
 * and restores the names it covers, and the .env test clears its own. The serve_bytes tests
 * register routes on an ApiServer, hand it one connection's input as a single string and inspect
 * everything it wrote back.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/context/config.h"
#include "api/frame/http_frame.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::api {
namespace {

// Blanks are trimmed before control characters are looked for: a tab at either end of the token
// disappears, while the same tab inside it, as in "a\tb", voids the token. An empty result stands
// for every kind of refusal.
TEST(BearerToken, ParsingFollowsTheSchemeWordAndTrimmingRules) {
  const struct {
    // A std::string, not a char pointer, so that the row with an embedded NUL keeps its 14 bytes:
    // 10 for "Bearer abc", the NUL, and 3 for "def".
    std::string header;
    std::string token;
  } cases[] = {
      {"Bearer abc.def", "abc.def"},
      {"bearer    abc.def   ", "abc.def"},
      {"BEARER abc", "abc"},
      {"Bearer \tabc\t", "abc"},
      {"Basic abc", ""},
      {"Bearerabc", ""},
      {"Bearer ", ""},
      {"Bearer    ", ""},
      {"", ""},
      {"Token Bearer abc", ""},
      // A control character would split or end the outbound field: no token at all.
      {"Bearer abc\r\nX-Injected: 1", ""},
      {"Bearer abc\ndef", ""},
      {std::string("Bearer abc\0def", 14), ""},
      {"Bearer abc\x7f", ""},
      {"Bearer a\tb", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bearer_token(c.header), c.token) << "header: " << c.header;
}

TEST(JsonResponse, CompactWithAsciiEscapesAndTrailingNewline) {
  // A brace list becomes an object only when its elements are all pairs that start with a string,
  // so {1, 2} stays an array.
  const Json payload = {{"ok", true}, {"text", "Grüße 日本"}, {"n", nullptr}, {"list", {1, 2}}};
  EXPECT_EQ(encode_json(payload),
            "{\"ok\":true,\"text\":\"Gr\\u00fc\\u00dfe \\u65e5\\u672c\",\"n\":null,\"list\":[1,2]}\n");
  // Key order is the order written, not sorted.
  EXPECT_EQ(encode_json(Json{{"z", 1}, {"a", 2}}), "{\"z\":1,\"a\":2}\n");
}

// Gives each test an environment without the listed variables, so values set on the developer's
// machine cannot change the results. A variable that a test newly sets must be added to kNames, or
// it leaks into later tests.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      // The value is copied into saved_ before unsetenv, after which the pointer from getenv may
      // no longer be used. Variables that were not set are not recorded.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Clearing comes first: a variable that a test set but that was absent before is not in
    // saved_, and would otherwise stay behind.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static constexpr const char* kNames[] = {"API_HOST",
                                           "API_PORT",
                                           "HOSTED_API_URL",
                                           "PUBLIC_APP_URL",
                                           "TOLKARIS_APP_VERSION",
                                           "TOLKARIS_DEEPGRAM_URL",
                                           "TOLKARIS_BRAIN_CONNECTIONS"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ConfigEnv, DefaultsWhenNothingIsSet) {
  const ApiConfig c = read_config();
  EXPECT_EQ(c.app_host, "127.0.0.1");
  EXPECT_EQ(c.app_port, 8790);
  EXPECT_EQ(c.hosted_api_url, build::kHostedOrigin);
  // Spelled out here, unlike the two addresses, which come from the build settings; a version bump
  // has to touch this line too.
  EXPECT_EQ(c.app_version, "0.3.1");
  EXPECT_EQ(c.deepgram_url, build::kDeepgramUrl);
  EXPECT_TRUE(c.brain_connections_reused);
}

// An empty value counts as the default and blanks around the word are ignored, but an unknown word
// is an error and does not fall back to reuse.
TEST_F(ConfigEnv, BrainConnectionsAreReusedUnlessPerCallIsAsked) {
  struct Row {
    const char* value;
    bool reused;
  };
  for (const Row row : {Row{"", true}, Row{"reuse", true}, Row{" per-call ", false}}) {
    ::setenv("TOLKARIS_BRAIN_CONNECTIONS", row.value, 1);
    EXPECT_EQ(read_config().brain_connections_reused, row.reused) << row.value;
  }
  ::setenv("TOLKARIS_BRAIN_CONNECTIONS", "pooled", 1);
  EXPECT_THROW(read_config(), ConfigError);
}

// The order is HOSTED_API_URL, then PUBLIC_APP_URL, then the built-in origin, and an empty value
// counts as unset at each step. The chosen text is kept as written, trailing slash included.
TEST_F(ConfigEnv, HostedUrlFallsBackThroughEmptyValues) {
  ::setenv("HOSTED_API_URL", "", 1);
  ::setenv("PUBLIC_APP_URL", "https://public.example", 1);
  EXPECT_EQ(read_config().hosted_api_url, "https://public.example");
  ::setenv("PUBLIC_APP_URL", "", 1);
  EXPECT_EQ(read_config().hosted_api_url, build::kHostedOrigin);
  ::setenv("HOSTED_API_URL", "https://hosted.example/", 1);
  ::setenv("PUBLIC_APP_URL", "https://public.example", 1);
  EXPECT_EQ(read_config().hosted_api_url, "https://hosted.example/");
}

// Unlike the URL variables, an empty port does not mean the default. The whole text must be a
// number, so "87a" fails although it starts with one, and 70000 fails because ports end at 65535.
TEST_F(ConfigEnv, NonNumericPortIsAConfigError) {
  for (const char* bad : {"eighty", "87a", "", "70000", "-1"}) {
    ::setenv("API_PORT", bad, 1);
    EXPECT_THROW(read_config(), ConfigError) << bad;
  }
  ::setenv("API_PORT", "9001", 1);
  EXPECT_EQ(read_config().app_port, 9001);
}

// The address needs the wss scheme here, a host, and a closed bracket around an IPv6 literal. The
// accepted value shows that a port is allowed and that the text comes back unchanged.
TEST_F(ConfigEnv, UnusableRecognitionAddressIsAConfigError) {
  for (const char* bad : {"https://rec.example/v1/listen", "wss://", "wss://[::1/v1/listen", "not a url"}) {
    ::setenv("TOLKARIS_DEEPGRAM_URL", bad, 1);
    EXPECT_THROW(read_config(), ConfigError) << bad;
  }
  ::setenv("TOLKARIS_DEEPGRAM_URL", "wss://[::1]:9443/", 1);
  EXPECT_EQ(read_config().deepgram_url, "wss://[::1]:9443/");
}

}  // namespace
}  // namespace tolkaris::api

namespace tolkaris::api {
namespace {

TEST(DotEnv, FirstFileUpwardsFillsOnlyMissingVariables) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "x" / "y");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before merge_dotenv reads it.
  std::ofstream(dir.path() / ".env") << "TOLKARIS_T_A=from-top\n";
  std::ofstream(dir.path() / "x" / ".env")
      << "# comment\nexport TOLKARIS_T_A = near \nTOLKARIS_T_B=\"quoted value\"\nTOLKARIS_T_C='kept' \nnot a line\n";
  ::setenv("TOLKARIS_T_B", "already-set", 1);
  ::unsetenv("TOLKARIS_T_A");
  ::unsetenv("TOLKARIS_T_C");
  // The search starts in x/y, which has no .env, and stops at the first one found, in x. The file
  // above it is not merged, hence "near" and not "from-top" below.
  EXPECT_EQ(merge_dotenv(dir.path() / "x" / "y"), dir.path() / "x" / ".env");
  EXPECT_STREQ(std::getenv("TOLKARIS_T_A"), "near");
  // A variable that already exists wins over the file, so "quoted value" is not taken.
  EXPECT_STREQ(std::getenv("TOLKARIS_T_B"), "already-set");
  EXPECT_STREQ(std::getenv("TOLKARIS_T_C"), "kept");
  for (const char* n : {"TOLKARIS_T_A", "TOLKARIS_T_B", "TOLKARIS_T_C"}) ::unsetenv(n);
}

// Resumes one character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServeBytes, PipelinedRequestsGoThroughThePipelineUntilTheConnectionCloses) {
  FrameOptions options;
  options.allowed_origins = {"tolkaris://localhost"};
  options.fallback_origin = "https://fallback.test";
  ApiServer server(options);
  server.get("/api/ping", [](const HttpRequest&, HttpResponse& res, const RequestContext& rc) {
    json_response(res, Json{{"token", rc.bearer_token}});
  });
  // Four requests on one connection: a good one, one with a foreign Host (403), a POST to a path
  // that has only a GET route (405), which also asks for the close, and one that must go
  // unanswered.
  const std::string out = server.serve_bytes(
      "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:8790\r\nAuthorization: Bearer t1\r\n\r\n"
      "GET /api/ping HTTP/1.1\r\nHost: evil.test:8790\r\n\r\n"
      "POST /api/ping HTTP/1.1\r\nHost: localhost:8790\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
      "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:8790\r\n\r\n");
  EXPECT_EQ(count_of(out, "HTTP/1.1 "), 3u) << out;  // the request after the close is not read
  EXPECT_NE(out.find("{\"token\":\"t1\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 403"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 405"), std::string::npos) << out;
  // None of the requests sends an Origin, so the fallback is used, and the two refusals carry the
  // header as well.
  EXPECT_EQ(count_of(out, "Access-Control-Allow-Origin: https://fallback.test"), 3u) << out;
}

// If the server lost track of where a body ends, leftover body bytes would be taken for the next
// request. Each case therefore puts a further GET behind the request under test and checks whether
// it is answered.
TEST(ServeBytes, ABodyEndsWhereItsFramingSaysAndAnUnreadOneEndsTheConnection) {
  FrameOptions options;
  options.fallback_origin = "https://fallback.test";
  ApiServer server(options);
  server.post("/api/echo", [](const HttpRequest& req, HttpResponse& res, const RequestContext&) {
    json_response(res, Json{{"body", req.body}});
  });
  server.get("/api/ping", [](const HttpRequest&, HttpResponse& res, const RequestContext&) {
    json_response(res, Json{{"ok", true}});
  });
  const std::string host = "Host: 127.0.0.1:8790\r\n";
  const std::string chunked_echo = "POST /api/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
  // What follows each case on the connection: served only when the case's body was read to its end.
  const std::string next = "GET /api/ping HTTP/1.1\r\n" + host + "\r\n";
  // In the first row the sizes are 3 and hex 00A, which is 10, so the route sees "abc" and
  // "0123456789" joined. The 5000 zeros before the 1 still spell a size of 1: that line is refused
  // for its length. In the last row the body is itself a complete GET, and a second 200 would mean
  // it had been run as a request.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    const char* echoed;  // the body the route saw, when it ran
  } cases[] = {
      {"extension, upper-case hex, leading zeros",
       chunked_echo + "3;x=\"y\"\r\nabc\r\n00A\r\n0123456789\r\n0\r\n\r\n" + next,
       {200, 200},
       "abc0123456789"},
      {"empty chunked body", chunked_echo + "0\r\n\r\n" + next, {200, 200}, ""},
      {"POST with no framing has no body", "POST /api/echo HTTP/1.1\r\n" + host + "\r\n" + next, {200, 200}, ""},
      {"trailer field", chunked_echo + "1\r\na\r\n0\r\nX-Trailer: 1\r\n\r\n" + next, {400}, nullptr},
      {"bare LF after chunk data", chunked_echo + "3\r\nabc\n" + next, {400}, nullptr},
      {"0x before the size", chunked_echo + "0x3\r\nabc\r\n0\r\n\r\n" + next, {400}, nullptr},
      {"blank before the size", chunked_echo + " 3\r\nabc\r\n0\r\n\r\n" + next, {400}, nullptr},
      {"size line longer than any real one",
       chunked_echo + std::string(5000, '0') + "1\r\na\r\n0\r\n\r\n" + next,
       {400},
       nullptr},
      {"GET with a body",
       "GET /api/ping HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next +
           next,
       {200},
       nullptr},
  };
  for (const auto& c : cases) {
    const std::string output = server.serve_bytes(c.bytes);
    EXPECT_EQ(testing::raw_statuses(output), c.statuses) << c.name << "\n" << output;
    // Null skips the check, whereas an empty string still requires the route to have answered with
    // an empty body.
    if (c.echoed) {
      EXPECT_NE(output.find(encode_json(Json{{"body", c.echoed}})), std::string::npos) << c.name;
    }
    // A single status means the GET behind it was dropped, and the client has to be told that the
    // connection is ending.
    if (c.statuses.size() == 1) {
      EXPECT_EQ(testing::raw_header(output, "Connection"), "close") << c.name;
    }
  }
}

}  // namespace
}  // namespace tolkaris::api
