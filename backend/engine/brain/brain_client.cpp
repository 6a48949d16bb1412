#include "engine/brain/brain_client.h"

#include <algorithm>
#include <cctype>

#include "engine/net/hosted_headers.h"
#include "engine/net/percent_encoding.h"
#include "engine/support/console.h"
#include "engine/support/json_depth.h"
#include "engine/support/text.h"
#include "engine/support/wall_clock.h"

namespace tolkaris::engine {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr double kSessionLifetimeS = 1500.0;
constexpr double kRenewMarginS = 15.0;
constexpr milliseconds kDefaultTimeout{12000};
constexpr milliseconds kTranslateTimeout{20000};
constexpr milliseconds kTtsTimeout{30000};
// A speech stream is read while it plays, so it may last as long as its speech; never longer than this.
constexpr milliseconds kTtsDeadline{120000};
constexpr milliseconds kFinalizeTimeout{5000};
// An error answer to a speech request is a short JSON text; more than this is not read.
constexpr std::size_t kMaxErrorBody = 1 << 20;

constexpr const char* kSessionFallback = "Brain session could not be started";
constexpr const char* kSegmentationFallback = "Brain segmentation failed";
constexpr const char* kTranslateFallback = "Brain translation failed";
constexpr const char* kTtsFallback = "Brain TTS failed";
constexpr const char* kInvalidResponse = "Invalid Brain response";

#ifdef _WIN32
constexpr const char* kPlatform = "windows";
#else
// Every system other than Windows announces itself as "darwin"; the service relies on that value.
constexpr const char* kPlatform = "darwin";
#endif

// A success answer whose body is not valid JSON.
class InvalidJsonError : public BrainError {
 public:
  using BrainError::BrainError;
};

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// The runtime error of a response whose `ok` is not true.
void raise_for_error(const json& data, const char* fallback) {
  if (data.is_object() && data.value("ok", json()).is_boolean() && data["ok"].get<bool>()) return;
  std::string error = data.is_object() && data.contains("error") ? value_text(data["error"]) : std::string();
  throw BrainError(error.empty() ? std::string(fallback) : error);
}

// The JSON object of an error status's body; the HTTP error text when the body says nothing usable.
json error_body_object(const std::string& body, const std::string& http_error) {
  if (is_blank(body)) return json{{"ok", false}};
  json data = json_depth_within(body) ? json::parse(body, nullptr, false) : json(json::value_t::discarded);
  if (data.is_discarded() || !data.is_object()) return json{{"ok", false}, {"error", http_error}};
  if (!data.contains("ok")) data["ok"] = false;
  return data;
}

}  // namespace

struct BrainClient::Impl {
  Impl(BrainRuntimeSettings& s, WallClock clock, std::shared_ptr<net::HttpClient> client)
      : settings(s), wall_clock(std::move(clock)), http(std::move(client)) {}

  BrainRuntimeSettings& settings;
  WallClock wall_clock;
  std::shared_ptr<net::HttpClient> http;
  // Carried by every call but the close-out, which must still go out once the session is halted.
  std::shared_ptr<net::CancelSignal> calls = std::make_shared<net::CancelSignal>();

  std::mutex renewal_mutex;  // held across the expiry check and a renewal
  mutable std::mutex state_mutex;
  std::string session_id;
  double expires_at = 0.0;

  std::string url(const std::string& path) const { return net::join_url(settings.hosted_api_url, path); }

  // Session ids come from the service; escaping keeps an odd one from changing the request path.
  std::string session_path(const std::string& id, const std::string& tail) const {
    return url("/api/brain/session/" + net::percent_encode(id) + tail);
  }

  // `timeout` bounds each wait and, unless `deadline` is given, the whole call as well.
  net::HttpRequest request(const std::string& target, const json& body, milliseconds timeout,
                           milliseconds deadline = milliseconds::zero(), bool cancellable = true) const {
    net::HttpRequest req;
    if (cancellable) req.cancel = calls;
    req.method = "POST";
    req.url = target;
    req.headers = net::hosted_headers(settings.app_version, settings.auth_token);
    // The brain service is always sent the header; an empty bearer gets its own refusal there.
    if (settings.auth_token.empty()) req.headers.emplace_back("Authorization", "Bearer ");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    req.timeout = timeout;
    req.deadline = deadline.count() > 0 ? deadline : timeout;
    return req;
  }

  json post_json(const std::string& target, const json& body, milliseconds timeout, bool cancellable = true) {
    const net::HttpResponse response = http->perform(request(target, body, timeout, milliseconds::zero(), cancellable));
    if (!response.is_success()) {
      const std::string http_error = response.error_text(target);
      json data = error_body_object(response.body, http_error);
      // An error status is a failure even when its body claims success.
      if (data["ok"] == true) data = json{{"ok", false}, {"error", http_error}};
      return data;
    }
    if (is_blank(response.body)) return json::object();
    json data;
    if (!json_depth_within(response.body)) throw InvalidJsonError("Brain response is nested too deeply.");
    try {
      data = json::parse(response.body);
    } catch (const json::exception& e) {  // a syntax error, or a number too large to hold (out_of_range)
      throw InvalidJsonError(std::string("Brain response is not valid JSON: ") + e.what());
    }
    if (!data.is_object()) return json{{"ok", false}, {"error", kInvalidResponse}};
    return data;
  }

  std::string current_session() const {
    std::lock_guard lock(state_mutex);
    return session_id;
  }
};

BrainClient::BrainClient(BrainRuntimeSettings& settings, WallClock wall_clock, std::shared_ptr<net::HttpClient> http)
    : impl_(std::make_unique<Impl>(settings, wall_clock ? std::move(wall_clock) : WallClock(wall_clock_seconds),
                                   std::move(http))) {
  if (!impl_->http) {
    net::HttpClientOptions options;
    options.reuse_connections = settings.reuse_hosted_connections;
    impl_->http = std::make_shared<net::HttpClient>(options);
  }
}

BrainClient::~BrainClient() = default;

std::string BrainClient::ensure_session() {
  std::lock_guard renewal(impl_->renewal_mutex);
  {
    std::lock_guard lock(impl_->state_mutex);
    if (!impl_->session_id.empty() && impl_->expires_at - impl_->wall_clock() > kRenewMarginS) {
      return impl_->session_id;
    }
  }
  const BrainRuntimeSettings& s = impl_->settings;
  const json body = {
      {"mode", to_string(s.mode)},
      {"sourceLanguage", s.source_language},
      {"targetLanguage", s.target_language},
      {"qualityPreference", s.quality_preference},
      {"platform", kPlatform},
      {"appVersion", s.app_version},
      // The service is told the capture rate for both directions.
      {"audioRuntime",
       {{"inputSampleRate", s.sample_rate},
        {"outputSampleRate", s.sample_rate},
        {"supportsVBCable", s.is_broadcast()}}},
  };
  // Never cancelled: a session the service opens must become known here, so that it gets closed.
  const json data = impl_->post_json(impl_->url("/api/brain/session/start"), body, kDefaultTimeout, false);
  raise_for_error(data, kSessionFallback);
  const json id_value = data.value("sessionId", json());
  const std::string id = id_value.is_string() || id_value.is_number() ? value_text(id_value) : std::string();
  if (id.empty()) throw BrainError(kSessionFallback);
  {
    std::lock_guard lock(impl_->state_mutex);
    impl_->session_id = id;
    impl_->expires_at = impl_->wall_clock() + kSessionLifetimeS;
  }
  safe_print("BRAIN RUNTIME SESSION CREATED", "session_id=" + id);
  return id;
}

nlohmann::json BrainClient::transcript_event(const nlohmann::json& event, std::chrono::milliseconds timeout) {
  const std::string id = ensure_session();
  json data = impl_->post_json(impl_->session_path(id, "/transcript-event"), event, timeout);
  raise_for_error(data, kSegmentationFallback);
  return data;
}

std::string BrainClient::translate(const std::string& text) {
  const std::string id = ensure_session();
  const BrainRuntimeSettings& s = impl_->settings;
  const json body = {
      {"sourceLanguage", s.source_language}, {"targetLanguage", s.target_language},       {"text", text},
      {"mode", to_string(s.mode)},           {"qualityPreference", s.quality_preference}, {"context", json::object()},
  };
  const json data = impl_->post_json(impl_->session_path(id, "/translate"), body, kTranslateTimeout);
  raise_for_error(data, kTranslateFallback);
  safe_print("BRAIN TRANSLATE USING SESSION", "session_id=" + id);
  return std::string(trim_unicode_space(value_text(data.value("translatedText", json()))));
}

std::unique_ptr<net::HttpStream> BrainClient::open_tts(const std::string& text) {
  const std::string id = ensure_session();
  safe_print("BRAIN TTS USING SESSION", "session_id=" + id);
  const BrainRuntimeSettings& s = impl_->settings;
  const json body = {
      {"text", text},
      {"targetLanguage", s.target_language},
      {"mode", to_string(s.mode)},
      {"voicePreference", "personal"},
  };
  const std::string target = impl_->session_path(id, "/tts/stream");
  auto stream = impl_->http->open(impl_->request(target, body, kTtsTimeout, kTtsDeadline));
  if (stream->status() >= 200 && stream->status() < 400) return stream;

  std::string error_body;
  char buffer[8192];
  while (error_body.size() < kMaxErrorBody) {
    const std::size_t n = stream->read(buffer, sizeof buffer);
    if (n == 0) break;
    error_body.append(buffer, n);
  }
  stream->close();
  net::HttpResponse head;
  head.status = stream->status();
  head.reason = stream->reason();
  const std::string http_error = head.error_text(target);
  const json data = error_body_object(error_body, http_error);
  if (data["ok"] != true) raise_for_error(data, kTtsFallback);
  throw BrainError(http_error);
}

std::function<std::unique_ptr<net::HttpStream>(const std::string&)> BrainClient::speech_source() {
  return [this](const std::string& text) { return open_tts(text); };
}

void BrainClient::finalize_usage() {
  const std::string id = impl_->current_session();
  if (id.empty()) return;
  json data;
  try {
    data = impl_->post_json(impl_->session_path(id, "/usage/finalize"), json::object(), kFinalizeTimeout, false);
  } catch (const InvalidJsonError& e) {
    // A garbled answer to the close is a refusal like any other: warned about, never raised.
    data = json{{"ok", false}, {"error", e.what()}};
  }
  if (data.value("ok", json()) == true) {
    safe_print("BRAIN USAGE FINALIZED", "session_id=" + id);
    return;
  }
  const std::string error = data.contains("error") ? value_text(data["error"]) : std::string();
  safe_print("BRAIN USAGE FINALIZE WARN:", error.empty() ? std::string("unknown") : error);
}

void BrainClient::cancel_calls() noexcept {
  try {
    impl_->calls->cancel();
  } catch (...) {
    // Only a failing mutex lands here; the calls then end by their own deadlines.
  }
}

std::string BrainClient::session_id() const { return impl_->current_session(); }

long BrainClient::connections_opened() const { return impl_->http->connections_opened(); }

}  // namespace tolkaris::engine
