#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/net/http_client.h"
#include "engine/support/named_error.h"
#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

// A refusal by the hosted brain service: its `error` text or the operation's fallback message.
class BrainError : public NamedError {
 public:
  using NamedError::NamedError;
  [[nodiscard]] std::string_view type_name() const noexcept override { return "BrainError"; }
};

// The engine's link to the hosted brain endpoints for one session.
// Thread safety: every operation may be called from any thread, several at once; the session id
// and expiry are guarded by one mutex held across the check and a renewal.
class BrainClient {
 public:
  using WallClock = std::function<double()>;  // seconds since the Unix epoch

  // `wall_clock` defaults to the system clock. `http` defaults to a client of the session's own:
  // pooled (kept-alive connections, one per concurrent call, so a speech stream being read never
  // holds up another call) when `settings.reuse_hosted_connections`, else a fresh connection (new
  // TLS context, full handshake) for every call.
  explicit BrainClient(BrainRuntimeSettings& settings, WallClock wall_clock = {},
                       std::shared_ptr<net::HttpClient> http = nullptr);
  ~BrainClient();
  BrainClient(const BrainClient&) = delete;
  BrainClient& operator=(const BrainClient&) = delete;

  std::string ensure_session();
  nlohmann::json transcript_event(const nlohmann::json& event,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(1250));
  std::string translate(const std::string& text);
  // The open speech stream: raw float32 little-endian PCM at output_sample_rate. Caller reads and closes.
  std::unique_ptr<net::HttpStream> open_tts(const std::string& text);
  // open_tts() as a function of the text, for a speech player; this client must outlive it.
  [[nodiscard]] std::function<std::unique_ptr<net::HttpStream>(const std::string& text)> speech_source();
  void finalize_usage();
  // Ends every call in progress at once and refuses later ones (each throws net::NetworkError),
  // except opening the session (a session the service opened must be learnt, to be closed) and
  // finalize_usage(), the close-out. Any thread; for good.
  void cancel_calls() noexcept;

  [[nodiscard]] std::string session_id() const;
  // Connections opened by this client's calls so far.
  [[nodiscard]] long connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolkaris::engine
