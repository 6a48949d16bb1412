// Many clients changing settings, polling and starting and stopping sessions at once against the
// real backend program, then one stop: nothing is left half-running. No capture stream stays open,
// every hosted session is closed out, the thread count comes back, and the next session translates.
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "hosted/brain_routes.h"
#include "support/eventually.h"
#include "support/live_backend.h"

namespace tolkaris::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kClients = 8;
constexpr auto kChurn = 5s;
constexpr int kRounds = 3;

// One client's mix for `length`: mostly reads, now and then a settings change, a start or a stop.
void churn(int port, const std::string& token, unsigned seed, std::chrono::milliseconds length) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  std::mt19937 random(seed);
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    switch (random() % 10) {
      case 0:
        client.Patch("/api/settings", auth, json{{"latencyMode", random() % 2 ? "fast_interpreter" : "lab"}}.dump(),
                     "application/json");
        break;
      case 1:
      case 2:
        client.Get("/api/app-state", auth);
        break;
      case 3:
      case 4:
      case 5:
        client.Get("/api/session/live-state", auth);
        break;
      case 6:
        client.Post("/api/session/test/start", auth, "", "application/json");
        break;
      case 7:
        client.Post("/api/session/broadcast/start", auth, "", "application/json");
        break;
      default:
        client.Post("/api/session/stop", auth, "", "application/json");
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
  }
}

class SessionChurnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AudioRig::shared(); }
};

TEST_F(SessionChurnTest, ConcurrentStartsAndStopsLeaveNothingHalfRunning) {
  LiveBackend live;
  live.start_backend();
  // A first session sets up what the program keeps for later ones; the idle baseline comes after it.
  live.start_session();
  live.stop_session();
  const ProcSample idle = live.settled_sample();
  const std::string token = live.cloud().access_token();

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(churn, live.backend().port(), token, static_cast<unsigned>(round * kClients + i), kChurn);
    }
    for (auto& c : clients) c.join();

    const auto [status, answer] = live.post("/api/session/stop");
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["state"]["sessionStatus"]["running"], false);
    // From the stop's answer on, nothing records from the microphone (the sound server may take a
    // moment to drop a stream the program has closed).
    EXPECT_TRUE(eventually([] { return AudioRig::shared().recording_streams() == 0; }, 2s));
    // Sessions replaced during the churn close out on their own threads, each within its bound.
    EXPECT_TRUE(eventually([&] { return localcloud::brain_sessions_open(live.cloud().state()).empty(); }, 30s))
        << "hosted sessions left open: " << localcloud::brain_sessions_open(live.cloud().state()).size() << "\n"
        << live.backend().process().output();
    // Kept-alive hosted connections may outnumber the baseline's after many calls at once.
    const BaselineSlack slack{0, 16, 32 * 1024};
    const ProcSample after = wait_for_baseline(live.pid(), idle, slack, 45s);
    EXPECT_LE(after.threads, idle.threads) << "idle " << idle << ", after " << after;

    live.start_session(round % 2 ? "broadcast" : "test");
    live.stop_session();
    EXPECT_TRUE(eventually([] { return AudioRig::shared().recording_streams() == 0; }, 2s));
  }
}

}  // namespace
}  // namespace tolkaris::testing
