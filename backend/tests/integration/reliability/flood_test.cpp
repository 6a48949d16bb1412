// Floods of connections against the real backend program while a Listen session runs: held
// connections cost no thread, slow senders are cut off, and everything returns to the baseline.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/live_backend.h"
#include "support/raw_http.h"

namespace tolkaris::testing {
namespace {

using namespace std::chrono_literals;

// What the backend spends at most on requests in flight: both lanes of workers full.
constexpr int kMaxRequestThreads = 48 + 8;

void raise_own_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// True once the peer has closed `fd` (a read gives end of stream or an error).
bool closed_by_peer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  return n <= 0;
}

class FloodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AudioRig::shared();
    raise_own_descriptor_limit();
  }
};

TEST_F(FloodTest, HeldConnectionsDuringASessionLeaveHealthAnsweringAndThreadsBounded) {
  LiveBackend live;
  live.start_backend();
  live.start_session();
  const ProcSample baseline = live.settled_sample();

  // Most connections send nothing; some send a request head that never ends, which takes a worker.
  std::vector<int> held;
  for (int i = 0; i < 2000; ++i) {
    const int fd = raw_connect(live.backend().port());
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i % 10 == 0) {
      const std::string partial = "GET /api/app-state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    }
    held.push_back(fd);
  }

  // The answer's speed is the flood benchmark's figure; here it must come, behind the accept
  // backlog of the flood, however slow the build (a sanitizer's) makes that backlog.
  const std::string health =
      raw_http_exchange(live.backend().port(), live.backend().request("GET", "/api/health"), "127.0.0.1", 30s);
  EXPECT_EQ(raw_status(health), 200) << health;
  const auto during = live.get("/api/session/live-state");
  EXPECT_EQ(during["sessionStatus"]["running"], true) << during.dump();
  const ProcSample flooded = sample_process(live.pid()).value();
  EXPECT_LE(flooded.threads, baseline.threads + kMaxRequestThreads)
      << "baseline " << baseline << ", flooded " << flooded;
  EXPECT_GE(flooded.descriptors, baseline.descriptors + 1000) << "the connections were accepted: " << flooded;

  for (int fd : held) ::close(fd);
  // The running session itself holds a varying few descriptors: kept-alive hosted connections (one
  // per call that overlapped another) and a speech output kept open for a few seconds after a text.
  const BaselineSlack slack{0, 6, 16 * 1024};
  const ProcSample after = wait_for_baseline(live.pid(), baseline, slack, 20s);
  EXPECT_TRUE(within(after, baseline, slack)) << "baseline " << baseline << ", after " << after;
  const std::size_t before = LiveBackend::translations(live.get("/api/session/live-state"));
  const auto later =
      live.poll_live_state([before](const nlohmann::json& l) { return LiveBackend::translations(l) > before; });
  EXPECT_GT(LiveBackend::translations(later), before) << "the session went on translating: " << later.dump() << "\n"
                                                      << live.backend().process().output();
  live.stop_session();
}

TEST_F(FloodTest, SlowSendersAndIdleConnectionsAreClosedAtTheirTimeOuts) {
  BackendProcess backend;
  ASSERT_TRUE(backend.wait_healthy()) << backend.process().output();
  const int slow = raw_connect(backend.port());
  const int idle = raw_connect(backend.port());
  const int kept = raw_connect(backend.port());
  ASSERT_GE(slow, 0);
  // A connection that served a request is kept for the next one, up to the idle time-out.
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n\r\n";
  ASSERT_GT(::send(kept, request.data(), request.size(), MSG_NOSIGNAL), 0);
  const auto start = std::chrono::steady_clock::now();
  // One byte of a request head a second: each read is quick, the head as a whole never completes.
  bool slow_closed = false;
  std::chrono::steady_clock::duration slow_lasted{};
  for (std::size_t i = 0; i < request.size() && !slow_closed; ++i) {
    if (::send(slow, &request[i], 1, MSG_NOSIGNAL) != 1 || closed_by_peer(slow, 1s)) {
      slow_closed = true;
      slow_lasted = std::chrono::steady_clock::now() - start;
    }
  }
  EXPECT_TRUE(slow_closed) << "a head sent over " << request.size() << " s was still being read";
  // The read time-out is 5 s; the head took ~40 s to send.
  EXPECT_LT(slow_lasted, 10s);
  // Idle connections last the idle time-out (10 s), not forever.
  EXPECT_TRUE(closed_by_peer(idle, 15s));
  char buffer[1024];
  EXPECT_GT(::recv(kept, buffer, sizeof(buffer), 0), 0) << "the kept connection was answered";
  EXPECT_TRUE(closed_by_peer(kept, 15s));
  for (int fd : {slow, idle, kept}) ::close(fd);
  EXPECT_EQ(raw_status(raw_http_exchange(backend.port(), backend.request("GET", "/api/health"))), 200);
}

TEST_F(FloodTest, PipelinedAndKeptAliveRequestsAreAllAnswered) {
  BackendProcess backend;
  ASSERT_TRUE(backend.wait_healthy()) << backend.process().output();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n";
  const std::string health = "GET /api/health HTTP/1.1\r\n" + host + "\r\n";
  const std::string options = "GET /api/settings/options HTTP/1.1\r\n" + host + "\r\n";
  const std::string last = "GET /api/session/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  // Three requests in one write cross both lanes and the read-ahead buffer.
  const std::string reply = raw_http_exchange(backend.port(), health + options + last);
  std::size_t answers = 0;
  for (std::size_t at = reply.find("HTTP/1.1 200"); at != std::string::npos; at = reply.find("HTTP/1.1 200", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3u) << reply;
  EXPECT_NE(reply.find("\"runtime\":\"brain\""), std::string::npos);
  EXPECT_NE(reply.find("\"running\":false"), std::string::npos);
}

}  // namespace
}  // namespace tolkaris::testing
