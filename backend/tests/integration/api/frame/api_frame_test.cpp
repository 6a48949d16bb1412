// The backend program's frame over real loopback sockets: pipeline, CORS, refusals, health and
// shutdown, start-up failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <csignal>

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/child_process.h"
#include "support/raw_http.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::testing {
namespace {

// Talks to the backend as an outside client: it runs the real program as a child process, sends
// hand-written HTTP and compares status, headers and body text exactly. The fixture's cases share
// one process, started before the first of them, so they may only send requests that leave it
// running. Cases that end a backend, or need unusual start-up settings, launch one of their own.
// Those that expect start-up to fail don't wait for health; they judge the exit status and the
// text the process printed.
class ApiFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A made-up version is passed in through the environment so that the health case can compare
    // the whole body, version included, whatever the build's real version is.
    backend_ = new BackendProcess(std::map<std::string, std::string>{{"TOLKARIS_APP_VERSION", "9.8.7-test"}});
    ASSERT_TRUE(backend_->wait_healthy()) << backend_->process().output();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // `headers` goes into the request as raw text, so each field in it must end with its own \r\n.
  // `source` is the local address the connection is made from; changing it lets a case appear as a
  // different peer.
  static std::string send(const std::string& method, const std::string& path, const std::string& headers = "",
                          const std::string& source = "127.0.0.1") {
    return raw_http_exchange(backend_->port(), backend_->request(method, path, headers), source);
  }
  // Only the allowed origin varies between callers; the other three fields must be the same on
  // every reply checked here, be it 200, 204, 404 or 405. The checks are EXPECTs, so one run shows
  // all the fields that differ.
  static void expect_cors(const std::string& reply, const std::string& origin) {
    EXPECT_EQ(raw_header(reply, "Access-Control-Allow-Origin"), origin) << reply;
    EXPECT_EQ(raw_header(reply, "Access-Control-Allow-Headers"),
              "Content-Type, Authorization, X-Tolkaris-Desktop-Version, X-Tolkaris-Runtime-Mode, "
              "X-Tolkaris-Desktop-Platform");
    EXPECT_EQ(raw_header(reply, "Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(raw_header(reply, "Access-Control-Allow-Credentials"), "true");
  }
  // Static, because the suite's set-up and tear-down run without a fixture object, and inline, so
  // that it needs no separate definition outside the class.
  static inline BackendProcess* backend_ = nullptr;
};

TEST_F(ApiFrameTest, HealthIsCompactJsonWithVersionAndNewline) {
  const std::string reply = send("GET", "/api/health");
  EXPECT_EQ(raw_status(reply), 200);
  // The closing newline is part of the expected body, and so is the absence of blanks; a different
  // JSON layout or key order fails here.
  EXPECT_EQ(raw_body(reply), "{\"ok\":true,\"runtime\":\"brain\",\"version\":\"9.8.7-test\"}\n");
  EXPECT_EQ(raw_header(reply, "Content-Type"), "application/json");
}

TEST_F(ApiFrameTest, OptionsOnAnyPathIsAnEmpty204WithCors) {
  // A served path, the path that ends the process and a path without a route: the pre-flight
  // answer must not depend on the route. The shutdown path comes second, so the third request also
  // needs a backend that did not act on it.
  for (const std::string path : {"/api/health", "/api/shutdown", "/no/such/path"}) {
    const std::string reply = send("OPTIONS", path, "Origin: tolkaris://localhost\r\n");
    EXPECT_EQ(raw_status(reply), 204) << path;
    EXPECT_TRUE(raw_body(reply).empty()) << path;
    expect_cors(reply, "tolkaris://localhost");
  }
}

TEST_F(ApiFrameTest, AllowedOriginIsEchoedOthersGetTheFallback) {
  const std::string fallback = build::kVendorOrigin;
  // Port 5174 shows that an origin is compared with its port, not just by its localhost name. The
  // last row sends no Origin field at all and still gets the fallback.
  const struct {
    std::string origin_header;
    std::string expected;
  } cases[] = {
      {"Origin: tolkaris://localhost\r\n", "tolkaris://localhost"},
      {"Origin: http://localhost:5174\r\n", fallback},
      {"Origin: https://evil.example\r\n", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) expect_cors(send("GET", "/api/health", c.origin_header), c.expected);
}

TEST_F(ApiFrameTest, UnknownPathIs404AndWrongMethodIs405BothWithCors) {
  const std::string missing = send("GET", "/api/nope");
  EXPECT_EQ(raw_status(missing), 404);
  // Error replies need the CORS fields too, as a browser otherwise hides the status and body from
  // the page. No Origin was sent, hence the vendor origin.
  expect_cors(missing, build::kVendorOrigin);
  const std::string wrong_method = send("DELETE", "/api/health");
  EXPECT_EQ(raw_status(wrong_method), 405);
  expect_cors(wrong_method, build::kVendorOrigin);
}

TEST_F(ApiFrameTest, ForeignHostHeaderIsRefusedBeforeAnyHandler) {
  const std::string port = std::to_string(backend_->port());
  // One host breaks the rule in each way: a foreign name with the right port, the right address
  // with the wrong port, and a right name without a port. A page whose own host name is made to
  // resolve to loopback still sends that name here, which is what the check catches. The request
  // is written by hand so that Host can be chosen.
  for (const std::string& host : std::vector<std::string>{"attacker.example:" + port, "127.0.0.1:1", "localhost"}) {
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    const std::string reply = raw_http_exchange(backend_->port(), request);
    EXPECT_EQ(raw_status(reply), 403) << host;
    EXPECT_EQ(raw_body(reply), "{\"ok\":false,\"error\":\"Forbidden\"}\n") << host;
  }
  // Each loopback spelling is accepted once it carries the port the backend serves on.
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(raw_status(raw_http_exchange(backend_->port(), request)), 200) << host;
  }
}

TEST_F(ApiFrameTest, StateChangingRequestFromForeignOriginIsRefused) {
  // A cross-site text/plain POST needs no pre-flight; the backend must not act on it.
  const std::string reply =
      send("POST", "/api/shutdown", "Origin: https://evil.example\r\nContent-Type: text/plain\r\n");
  // The request comes from the ordinary loopback address, from which a shutdown is otherwise
  // accepted, so the refusal must stem from the Origin field.
  EXPECT_EQ(raw_status(reply), 403);
  EXPECT_EQ(raw_body(reply), "{\"ok\":false,\"error\":\"Forbidden\"}\n");
  EXPECT_TRUE(backend_->process().running());
  // Reading stays open to any origin.
  EXPECT_EQ(raw_status(send("GET", "/api/health", "Origin: https://evil.example\r\n")), 200);
}

TEST_F(ApiFrameTest, ShutdownFromNonLoopbackPeerIsForbiddenAndServingGoesOn) {
  // This source lies in the loopback network but is not the usual loopback address; the shutdown
  // route must treat it as a foreign peer.
  const std::string reply = send("POST", "/api/shutdown", "", "127.0.0.2");
  EXPECT_EQ(raw_status(reply), 403);
  EXPECT_EQ(raw_body(reply), "{\"ok\":false,\"error\":\"Forbidden\"}\n");
  EXPECT_EQ(raw_status(send("GET", "/api/health")), 200);
}

TEST(ApiFrameShutdown, LoopbackShutdownAnswersThenExitsWithStatusZero) {
  BackendProcess backend;
  ASSERT_TRUE(backend.wait_healthy()) << backend.process().output();
  // Taken before the request is sent, so the time checked below covers the exchange as well as the
  // wait for the exit.
  const auto sent = std::chrono::steady_clock::now();
  const std::string reply = raw_http_exchange(backend.port(), backend.request("POST", "/api/shutdown"));
  EXPECT_EQ(raw_status(reply), 200);
  EXPECT_EQ(raw_body(reply), "{\"ok\":true}\n");
  const auto status = backend.process().wait_for_exit(std::chrono::seconds(5));
  // An empty value means the process was still running when the five seconds were over; it must be
  // ruled out before the status is read.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // A lower bound: the process has to outlive its answer for a moment instead of exiting while the
  // reply may still be on its way.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(150));
  EXPECT_NE(backend.process().output().find("Tolkaris Brain-only local runtime starting"), std::string::npos);
}

// SIGTERM and SIGINT end the backend as a shutdown request does: status 0, as soon as it has started
// (while the devices may still be probed) as well as once it serves.
TEST(ApiFrameShutdown, TerminationSignalsEndTheProcessLikeAShutdownRequest) {
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const bool at_once : {true, false}) {
      // A fresh process for each of the four combinations, since every round ends its backend.
      BackendProcess backend;
      if (at_once) {
        // This line is printed before the backend serves, so the signal arrives during start-up;
        // the other branch waits until health answers.
        ASSERT_TRUE(backend.process().wait_for_output("runtime starting", std::chrono::seconds(10)));
      } else {
        ASSERT_TRUE(backend.wait_healthy()) << backend.process().output();
      }
      ASSERT_EQ(::kill(backend.process().pid(), signal), 0);
      const auto status = backend.process().wait_for_exit(std::chrono::seconds(20));
      ASSERT_TRUE(status.has_value()) << "signal " << signal << (at_once ? " at once" : " when healthy");
      // Status 0 asks for an orderly exit, which the default action of either signal would not
      // give.
      EXPECT_EQ(*status, 0) << "signal " << signal << (at_once ? " at once" : " when healthy") << "\n"
                            << backend.process().output();
    }
  }
}

TEST(ApiFrameStartup, BadPortOrPortInUseEndsWithNonZeroStatusAndMessage) {
  {
    ChildProcess::Options options;
    // Not a number, so the port cannot be read; the message must name the variable at fault.
    options.env = {{"API_PORT", "eighty"}};
    options.cwd = std::filesystem::temp_directory_path();
    ChildProcess bad(TOLKARIS_API_BRAIN_PATH, options);
    const auto status = bad.wait_for_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(bad.output().find("API_PORT"), std::string::npos) << bad.output();
  }
  {
    // Hold the port with a listening socket so the backend cannot bind it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then reads
    // back which. The socket stays open until the child has ended, or the port would be free
    // again.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ChildProcess::Options options;
    options.env = {{"API_PORT", std::to_string(ntohs(addr.sin_port))}};
    options.cwd = std::filesystem::temp_directory_path();
    ChildProcess busy(TOLKARIS_API_BRAIN_PATH, options);
    const auto status = busy.wait_for_exit(std::chrono::seconds(10));
    ::close(fd);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(busy.output().find("cannot listen"), std::string::npos) << busy.output();
  }
}

TEST(ApiFrameStartup, UnusableRecognitionAddressIsRefusedBeforeServing) {
  ChildProcess::Options options;
  // The bracket of the IPv6 literal is never closed, so the address has no readable host.
  options.env = {{"TOLKARIS_DEEPGRAM_URL", "wss://[::1/v1/listen"}};
  options.cwd = std::filesystem::temp_directory_path();
  ChildProcess bad(TOLKARIS_API_BRAIN_PATH, options);
  const auto status = bad.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(bad.output().find("tolkaris-api-brain: TOLKARIS_DEEPGRAM_URL"), std::string::npos) << bad.output();
  // The start-up line must be missing: the address is checked before the backend announces itself.
  EXPECT_EQ(bad.output().find("runtime starting"), std::string::npos) << bad.output();
}

TEST(ApiFrameStartup, PlainHttpHostedAddressOffLoopbackIsRefusedBeforeServing) {
  const struct {
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{{"HOSTED_API_URL", "http://api.tolkaris.example"}}, "tolkaris-api-brain: HOSTED_API_URL must be an https://"},
      {{{"HOSTED_API_URL", ""}, {"PUBLIC_APP_URL", "http://10.0.0.5:8787"}}, "tolkaris-api-brain: PUBLIC_APP_URL must"},
  };
  for (const auto& c : cases) {
    ChildProcess::Options options;
    options.env = c.env;
    options.cwd = std::filesystem::temp_directory_path();
    ChildProcess bad(TOLKARIS_API_BRAIN_PATH, options);
    const auto status = bad.wait_for_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(bad.output().find(c.message), std::string::npos) << bad.output();
    // The address may carry credentials; it is never repeated.
    EXPECT_EQ(bad.output().find("10.0.0.5"), std::string::npos) << bad.output();
    EXPECT_EQ(bad.output().find("runtime starting"), std::string::npos) << bad.output();
  }
  // The stand-ins listen on loopback over plain http.
  BackendProcess loopback(std::map<std::string, std::string>{{"HOSTED_API_URL", "http://localhost:9"}});
  // The counterpart to the refusals: plain http is accepted for a loopback host. The test starts
  // nothing on that port, so health does not hinge on the hosted service answering.
  EXPECT_TRUE(loopback.wait_healthy()) << loopback.process().output();
}

TEST(ApiFrameStartup, DotEnvAboveTheWorkingDirectoryFillsOnlyMissingVariables) {
  TempDir dir;
  // Two levels below the file, so the search has to climb from b through a to the directory that
  // holds it.
  const auto nested = dir.path() / "a" / "b";
  std::filesystem::create_directories(nested);
  const int port = free_loopback_port();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the child starts. The comment line must be skipped and the quotes around the version dropped.
  std::ofstream(dir.path() / ".env") << "# settings\nAPI_PORT=" << port << "\nTOLKARIS_APP_VERSION=\"1.2.3-env\"\n";
  ChildProcess::Options options;
  options.cwd = nested;
  options.env = {{"TOLKARIS_PERF_TRACE", "0"}};
  // Variables already set win over the file, so values inherited from the test's own environment
  // have to be removed first.
  options.unset_env = {"API_PORT", "TOLKARIS_APP_VERSION"};
  ChildProcess backend(TOLKARIS_API_BRAIN_PATH, options);
  std::string reply;
  // Tries up to 200 times with 25 ms between, at least 5 s in all. Nothing but the file tells the
  // child this port, so an answer on it already proves that API_PORT was read; if none comes, the
  // check below fails with the output.
  for (int i = 0; i < 200 && raw_status(reply) != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    reply = raw_http_exchange(
        port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  }
  EXPECT_NE(raw_body(reply).find("\"version\":\"1.2.3-env\""), std::string::npos) << reply << backend.output();
}

}  // namespace
}  // namespace tolkaris::testing
