/*
 * Pins down the bytes the backend client sends and how it judges the bytes that come back. Each
 * test starts a RawServer with a scripted answer, calls the client on its port and checks the
 * verdict, the recorded request or the time taken. Timing is steered by how long the server keeps
 * the connection open after answering.
 */
#include <gtest/gtest.h>

#include "raw_server.h"
#include "supervisor/backend_wire.h"

namespace tolkaris::shell {
namespace {

using testing::RawServer;

BackendEndpoint endpoint_of(const RawServer& server) { return BackendEndpoint{"127.0.0.1", server.port()}; }

// One scripted answer with the expected verdict; the name only labels a failure.
struct HealthCase {
  const char* name;
  std::string answer;
  std::chrono::milliseconds hold_open;
  bool healthy;
};

TEST(ProbeBackendHealth, JudgesTheRawAnswer) {
  // The match is on raw bytes: "ok":true counts even inside a header, while a space after the
  // colon spoils it. The last two rows bracket the receive time-out, which 200 ms stays within and
  // 900 ms exceeds.
  const HealthCase cases[] = {
      {"compact ok", testing::kHealthyAnswer, std::chrono::milliseconds(0), true},
      {"ok only in a header", "HTTP/1.1 200 OK\r\nX-Note: \"ok\":true\r\n\r\n{}", std::chrono::milliseconds(0), true},
      {"space after the colon", "HTTP/1.1 200 OK\r\n\r\n{\"ok\": true}", std::chrono::milliseconds(0), false},
      {"HTTP/1.0 status line", "HTTP/1.0 200 OK\r\n\r\n{\"ok\":true}", std::chrono::milliseconds(0), false},
      {"not 200", "HTTP/1.1 503 Busy\r\n\r\n{\"ok\":true}", std::chrono::milliseconds(0), false},
      {"shorter than a status line", "HTTP/1.1 20", std::chrono::milliseconds(0), false},
      {"nothing at all", "", std::chrono::milliseconds(0), false},
      {"kept open past the receive time-out", testing::kHealthyAnswer, std::chrono::milliseconds(900), false},
      {"kept open briefly", testing::kHealthyAnswer, std::chrono::milliseconds(200), true},
  };
  for (const auto& c : cases) {
    // A fresh server for each row; its destructor joins its threads before the next one starts.
    RawServer server([&](const std::string&) { return RawServer::Script{c.answer, c.hold_open}; });
    EXPECT_EQ(probe_backend_health(endpoint_of(server)), c.healthy) << c.name;
  }
}

TEST(ProbeBackendHealth, SendsTheExactRequest) {
  RawServer server([](const std::string&) { return RawServer::Script{testing::kHealthyAnswer, {}}; });
  ASSERT_TRUE(probe_backend_health(endpoint_of(server)));
  const std::string expected =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
  // An ASSERT, because the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0], expected);
}

TEST(ProbeBackendHealth, NothingListeningIsNotHealthy) {
  std::uint16_t port = 0;
  {
    RawServer server([](const std::string&) { return RawServer::Script{}; });
    // Taken from a server that is gone by the time of the probe, so the port is a real one with no
    // listener left.
    port = server.port();
  }
  EXPECT_FALSE(probe_backend_health(BackendEndpoint{"127.0.0.1", port}));
}

TEST(PostBackendCommand, SendsTheExactRequestAndWaitsForTheClose) {
  RawServer server([](const std::string&) {
    return RawServer::Script{"HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", std::chrono::milliseconds(300)};
  });
  const auto start = std::chrono::steady_clock::now();
  post_backend_command(endpoint_of(server), "POST /api/shutdown");
  // The answer is sent at once, so only waiting for the close takes this long; 250 against 300 ms
  // leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  const std::string expected = "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(server.requests()[0], expected);
}

TEST(PostBackendCommand, GivesUpAfterItsReceiveTimeout) {
  RawServer server([](const std::string&) { return RawServer::Script{"", std::chrono::seconds(3)}; });
  const auto start = std::chrono::steady_clock::now();
  post_backend_command(endpoint_of(server), "POST /api/session/stop", std::chrono::milliseconds(300));
  // Below the three seconds the server would hold on, so the client's own 300 ms limit ended the
  // call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tolkaris::shell
