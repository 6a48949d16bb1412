// Hosted brain service answers through the brain client's parsing: a loopback service answers the
// call under test with the fuzzed status and body (session start succeeds first where the call
// needs one), and a transcript event's answer then goes through the decision rule.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "engine/brain/brain_client.h"
#include "engine/brain/brain_decision_engine.h"
#include "engine/net/http_client.h"
#include "engine/support/json_depth.h"

namespace {

using nlohmann::json;

enum class Call { Session, TranscriptEvent, Translate, Finalize, Speech, Count };

constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 429, 500, 502, 503};

struct Answer {
  Call call = Call::Session;
  int status = 200;
  std::string body;
};

// The loopback brain service; its answer is set before each call (the fuzzer runs one input at a time).
class LoopbackService {
 public:
  LoopbackService() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const bool session_start = req.path == "/api/brain/session/start";
      if (session_start != (answer_.call == Call::Session)) {
        res.set_content(R"({"ok":true,"sessionId":"fuzz-session"})", "application/json");
        return;
      }
      res.status = answer_.status;
      res.set_content(answer_.body, "application/json");
    });
    // The answer's head and body go out in two writes; without this each call waits a delayed ACK.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: calls made before the accept loop runs wait in the queue.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void set(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  Answer answer_;
  int port_ = 0;
  std::thread thread_;
};

struct Fixture {
  LoopbackService service;
  std::shared_ptr<tolkaris::net::HttpClient> http = std::make_shared<tolkaris::net::HttpClient>();
  tolkaris::engine::BrainRuntimeSettings settings;

  Fixture() {
    settings.hosted_api_url = "http://127.0.0.1:" + std::to_string(service.port());
    settings.auth_token = "fuzz-token";
    settings.mode = tolkaris::engine::SessionMode::listen;
    settings.source_language = "en";
    settings.target_language = "es";
    settings.app_version = "0.0.0";
  }
};

Fixture& fixture() {
  static auto* f = new Fixture();  // never destroyed: the service thread runs until the fuzzer exits
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Fixture& f = fixture();
  Answer answer;
  answer.call = static_cast<Call>(data[0] % static_cast<int>(Call::Count));
  answer.status = kStatuses[data[1] % std::size(kStatuses)];
  answer.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The decision rule sees every document the service could send, whatever the client made of it.
  if (tolkaris::engine::json_depth_within(answer.body)) {
    const json payload = json::parse(answer.body, nullptr, false);
    if (!payload.is_discarded()) (void)tolkaris::engine::BrainDecisionEngine::decision_from_payload(payload);
  }

  const Call call = answer.call;
  f.service.set(std::move(answer));
  tolkaris::engine::BrainClient client(f.settings, {}, f.http);
  // Refusals, network failures and unreadable answers are the client's documented failures.
  try {
    switch (call) {
      case Call::Session:
        (void)client.ensure_session();
        break;
      case Call::TranscriptEvent: {
        const json answered = client.transcript_event(json{{"eventId", "e1"}});
        (void)tolkaris::engine::BrainDecisionEngine::decision_from_payload(answered);
        break;
      }
      case Call::Translate:
        (void)client.translate("hello there");
        break;
      case Call::Finalize:
        (void)client.ensure_session();
        client.finalize_usage();
        break;
      case Call::Speech: {
        auto stream = client.open_tts("hello there");
        char buffer[4096];
        while (stream->read(buffer, sizeof buffer) > 0) {
        }
        stream->close();
        break;
      }
      case Call::Count:
        break;
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
