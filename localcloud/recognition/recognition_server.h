#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cloud_state.h"
#include "common/test_pki.h"
#include "recognition/recognition_script.h"

namespace localcloud {

// What one connection to the recognition stand-in sent and how it ended. The bearer token's value
// is never recorded: the Authorization header is kept as "Bearer <redacted>".
struct RecognitionConnection {
  std::string target;  // path and query as requested
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in request order
  std::vector<std::pair<std::string, std::string>> headers;  // in request order
  int http_status = 0;                                       // 101 when upgraded, else the refusal's status
  std::vector<std::size_t> binary_sizes;
  std::vector<double> keepalive_at_s;      // seconds after the upgrade, one per KeepAlive message
  std::vector<std::string> text_messages;  // every text message, verbatim
  double audio_seconds = 0.0;
  std::size_t steps_sent = 0;
  std::vector<std::chrono::steady_clock::time_point>
      steps_sent_at;              // when each step's message was handed to the socket
  bool client_closed = false;     // the client started a close handshake
  std::optional<int> close_code;  // the client's close code
  bool ended = false;             // the connection is over (closed, broken or the server stopped)
  bool turned_away = false;       // dropped before the TLS handshake while the service was away

  [[nodiscard]] std::string query_value(const std::string& name) const;
  [[nodiscard]] std::string header(const std::string& name) const;  // case-insensitive
};

// A local stand-in of the streaming recognition endpoint (secure WebSocket at /v1/listen) with the
// test CA. It checks the bearer token against the instance's recognition tokens and the query,
// takes binary audio and KeepAlive text, and answers from a script paced by the audio received,
// so tests are deterministic, or (listening_script()) recognises the audio with a decoder of the
// connection's own, off the I/O thread (ListenWorker), answering "Finalize" and "CloseStream". The fault key
// "recognition.connect" refuses the upgrade (its status, 401 by default with a JSON body; `remaining` 1 refuses a token
// once) or stalls the handshake (body "stall"); mid-stream faults (close, reset, silence, the service staying away) are
// script steps. Thread safety: every member function may be called from any thread; start()/stop() from the owner.
class RecognitionServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
  };

  RecognitionServer(CloudState& state, const TestPki& pki, Options options);
  ~RecognitionServer();
  RecognitionServer(const RecognitionServer&) = delete;
  RecognitionServer& operator=(const RecognitionServer&) = delete;

  void start();  // binds and serves; throws when the address cannot be bound
  void stop();   // idempotent; ends every connection

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const;  // wss://127.0.0.1:PORT/v1/listen

  // The script every later connection plays from its start (default_recognition_script() until set).
  void set_script(RecognitionScript script);
  void set_script(std::vector<ScriptStep> steps) { set_script(RecognitionScript{std::move(steps), 0.0, {}}); }
  // The next upgraded connections play these, one each in order; later ones play the set script.
  void queue_scripts(std::vector<RecognitionScript> scripts);
  // Drops every new connection before the TLS handshake for `duration` from now.
  void stay_away_for(std::chrono::milliseconds duration);

  [[nodiscard]] std::vector<RecognitionConnection> connections() const;
  void clear_connections();
  // Waits until `pred` holds for the recorded connections; false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<RecognitionConnection>&)>& pred,
                std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  TestPki pki_;
  Options options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace localcloud
