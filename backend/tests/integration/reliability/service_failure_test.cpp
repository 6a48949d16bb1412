// The hosted service failing at each brain call of a running Listen session (stalled, answering
// 500, unreachable): the session goes on, the failure is printed, translation resumes once the
// service is back, and afterwards the backend holds no more threads, descriptors or memory than
// when idle.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/live_backend.h"
#include "support/raw_http.h"
#include "support/tcp_relay.h"
#include "support/text_count.h"

namespace tolkaris::testing {
namespace {

using namespace std::chrono_literals;
using localcloud::Fault;
using localcloud::FaultBody;
using nlohmann::json;

struct ServiceFailure {
  std::string name;
  std::string endpoint;  // the stand-in's key of the failing call; empty: the service becomes unreachable
  Fault fault;
  std::string printed;  // what the backend prints for the failure
};

const ServiceFailure kFailures[] = {
    {"EventStalls", "brain.event", Fault{{}, 0, FaultBody::stall, "", 2}, "BRAIN SEGMENTATION FALLBACK UNAVAILABLE"},
    {"EventAnswers500", "brain.event", Fault{{}, 500, FaultBody::json_error, "Segmenter is down", 2},
     "BRAIN SEGMENTATION FALLBACK UNAVAILABLE"},
    {"TranslateStalls", "brain.translate", Fault{{}, 0, FaultBody::stall, "", 1}, "BRAIN RUNTIME UNIT ERROR"},
    {"TranslateAnswers500", "brain.translate", Fault{{}, 500, FaultBody::not_json, "", 1}, "BRAIN RUNTIME UNIT ERROR"},
    {"SpeechStallsMidStream", "brain.tts", Fault{{}, 0, FaultBody::stall, "", 1}, "BRAIN RUNTIME UNIT ERROR"},
    {"SpeechAnswers500", "brain.tts", Fault{{}, 500, FaultBody::json_error, "Voice is unavailable", 1},
     "BRAIN RUNTIME UNIT ERROR"},
    {"ServiceUnreachableDuringSpeech", "", Fault{}, "BRAIN SEGMENTATION FALLBACK UNAVAILABLE"},
};

void PrintTo(const ServiceFailure& failure, std::ostream* out) { *out << failure.name; }

using tolkaris::testing::occurrences;

class ServiceFailureTest : public ::testing::TestWithParam<ServiceFailure> {
 protected:
  static void SetUpTestSuite() { AudioRig::shared(); }
};

TEST_P(ServiceFailureTest, SessionGoesOnAndTheBackendReturnsToIdle) {
  const ServiceFailure& failure = GetParam();
  LiveBackend live;
  TcpRelay relay(live.cloud().cloud().https_port());
  live.start_backend({{"HOSTED_API_URL", "https://127.0.0.1:" + std::to_string(relay.port())}});
  // A first session sets up what the program keeps for later ones; the idle baseline comes after it.
  live.start_session();
  live.stop_session();
  const ProcSample idle = live.settled_sample();

  live.start_session();
  ChildProcess& program = live.backend().process();
  const std::size_t printed_before = occurrences(program.output(), failure.printed);
  if (failure.endpoint.empty()) {
    // Cut the service off while a translation is being spoken, then keep it away for a while.
    const std::size_t speech = live.cloud().brain_requests("brain.tts").size();
    ASSERT_TRUE(eventually([&] { return live.cloud().brain_requests("brain.tts").size() > speech; }, 40s));
    relay.close_port();
  } else {
    live.cloud().set_fault(failure.endpoint, failure.fault);
  }
  ASSERT_TRUE(eventually([&] { return occurrences(program.output(), failure.printed) > printed_before; }, 60s))
      << program.output();

  // The failure stays inside the session: it runs on, without an error, and the API answers.
  const json status = live.get("/api/session/status");
  EXPECT_EQ(status["running"], true) << status.dump();
  EXPECT_TRUE(status["error"].is_null()) << status.dump();
  EXPECT_EQ(raw_status(raw_http_exchange(live.backend().port(), live.backend().request("GET", "/api/health"))), 200);

  if (failure.endpoint.empty()) relay.reopen();
  const std::size_t after_failure = LiveBackend::translations(live.get("/api/session/live-state"));
  EXPECT_GT(LiveBackend::translations(
                live.poll_live_state([&](const json& l) { return LiveBackend::translations(l) > after_failure; }, 60s)),
            after_failure)
      << "translation resumed once the service was back\n"
      << program.output();

  const std::size_t finalized = live.cloud().brain_requests("brain.finalize").size();
  live.stop_session();
  EXPECT_EQ(live.cloud().brain_requests("brain.finalize").size(), finalized + 1) << "the hosted session was closed";
  const BaselineSlack slack{0, 0, 8 * 1024};
  const ProcSample after = wait_for_baseline(live.pid(), idle, slack, 45s);
  EXPECT_TRUE(within(after, idle, slack)) << "idle " << idle << ", after " << after;
}

INSTANTIATE_TEST_SUITE_P(HostedService, ServiceFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<ServiceFailure>& param_info) {
  return param_info.param.name;
});

}  // namespace
}  // namespace tolkaris::testing
