// Slow senders against the real backend program over loopback: connections that send half a request
// head, or trickle a body, hold no worker, so other requests are answered while they are still held.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/backend_process.h"
#include "support/raw_http.h"

namespace tolkaris::testing {
namespace {

using namespace std::chrono_literals;

// True while the backend has neither answered nor closed `fd`.
bool still_held(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

class SlowSendersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.wait_healthy()) << backend_.process().output(); }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
  }
  std::string host_field() const { return "Host: 127.0.0.1:" + std::to_string(backend_.port()) + "\r\n"; }
  int hold(const std::string& bytes) {
    const int fd = raw_connect(backend_.port());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    held_.push_back(fd);
    return fd;
  }
  bool all_held() const {
    for (int fd : held_) {
      if (!still_held(fd)) return false;
    }
    return true;
  }

  BackendProcess backend_;
  std::vector<int> held_;
};

TEST_F(SlowSendersTest, HalfSentHeadsDoNotDelayThePollingRoutes) {
  // The polling routes' own paths: a frame that picks workers by path would send these to the lane
  // the polling routes are answered from.
  for (int i = 0; i < 8; ++i) {
    hold("GET " + std::string(i % 2 ? "/api/health" : "/api/session/live-state") + " HTTP/1.1\r\n" + host_field());
  }
  std::this_thread::sleep_for(200ms);
  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/api/health", "/api/session/live-state"}) {
      const std::string reply = raw_http_exchange(backend_.port(), backend_.request("GET", path));
      EXPECT_EQ(raw_status(reply), 200) << path << "\n" << reply;
    }
  }
  // Answered while every half head was still waiting for its time-out, not after it.
  EXPECT_TRUE(all_held());
}

TEST_F(SlowSendersTest, TrickledBodiesDoNotDelayASettingsChange) {
  const std::string head = "PATCH /api/settings HTTP/1.1\r\n" + host_field() +
                           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  for (int i = 0; i < 48; ++i) hold(head + " ");
  // A byte every 3 s keeps each body coming within any per-read time-out.
  std::this_thread::sleep_for(3s);
  for (int fd : held_) ASSERT_EQ(::send(fd, " ", 1, MSG_NOSIGNAL), 1);

  const std::string reply = raw_http_exchange(
      backend_.port(),
      backend_.request("PATCH", "/api/settings", "Content-Type: application/json\r\n", R"({"toLanguage":"de"})"),
      "127.0.0.1", 20s);
  EXPECT_EQ(raw_status(reply), 200) << reply;
  EXPECT_NE(raw_body(reply).find("\"ok\":true"), std::string::npos) << reply;
  EXPECT_TRUE(all_held()) << "the change was answered only once the tricklers were cut off";
}

}  // namespace
}  // namespace tolkaris::testing
