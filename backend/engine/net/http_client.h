#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/support/named_error.h"

namespace tolkaris::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A transport failure: no connection, TLS refused, time-out, connection dropped mid-body, an answer
// larger than the request allows.
// Its message is the transport's own text; it never carries request headers or tokens.
class NetworkError : public engine::NamedError {
 public:
  explicit NetworkError(const std::string& message, bool timed_out = false)
      : engine::NamedError(message), timed_out_(timed_out) {}
  [[nodiscard]] bool timed_out() const { return timed_out_; }
  [[nodiscard]] std::string_view type_name() const noexcept override {
    return timed_out_ ? "TimeoutError" : "NetworkError";
  }

 private:
  bool timed_out_;
};

// One part of a multipart/form-data body. A file part either carries its bytes in `data` or is
// streamed from `reader` (which fills the buffer and returns the count, 0 at the end) with `size`
// bytes in all.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // set for file parts
  std::string content_type;  // a file part's, or a text field's own when it has one
  std::function<std::size_t(char* buffer, std::size_t capacity)> reader;
  std::size_t size = 0;
};

class Exchange;

// Ends the exchanges that carry it: those in progress at once (a blocked wait wakes), those that
// start later before they send anything. Each ends with NetworkError. Cancelling is for good.
// Thread safety: every member from any thread.
class CancelSignal {
 public:
  void cancel();
  [[nodiscard]] bool cancelled() const;

 private:
  friend class Exchange;
  // False when the signal was already given; the exchange then ends before it starts.
  bool attach(Exchange* exchange);
  void detach(Exchange* exchange);

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::set<Exchange*> live_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // when not empty, replaces `body`
  // Bounds the connection and every wait for data.
  std::chrono::milliseconds timeout{12000};
  // Bounds the whole exchange, from the first connection attempt to the last byte of the answer (of
  // a stream: to the last byte read), however steadily data trickles in. Zero: only `timeout`.
  std::chrono::milliseconds deadline{0};
  // The most body bytes perform() collects; a longer answer fails with NetworkError instead of
  // being held in memory. Streams are read in blocks and have no such bound.
  std::size_t max_body = DEFAULT_MAX_BODY;
  // When set, cancelling it ends this exchange wherever it is.
  std::shared_ptr<CancelSignal> cancel;

  static constexpr std::size_t DEFAULT_MAX_BODY = std::size_t{4} << 20;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // e.g. "Not Found"; empty when the server sent none
  HeaderList headers;
  std::string body;

  [[nodiscard]] std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  [[nodiscard]] bool is_success() const { return status >= 200 && status < 400; }
  // "404 Client Error: Not Found for url: ..." style text of an error status.
  [[nodiscard]] std::string error_text(std::string_view url) const;
};

// A response whose body is read in blocks while it arrives. Owns the connection until closed.
// Thread safety: read() from one thread; close() from any thread, any number of times — a read
// blocked at that moment returns 0 promptly.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  [[nodiscard]] virtual long status() const = 0;
  [[nodiscard]] virtual const std::string& reason() const = 0;
  [[nodiscard]] virtual const HeaderList& headers() const = 0;
  // Up to `capacity` bytes; 0 at the end of the body (or after close). Waits at most the request's
  // time-out for data, then throws NetworkError; a dropped connection throws NetworkError too.
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
  // Reads the rest of the body (for error bodies).
  std::string read_all();
  virtual void close() = 0;
};

struct HttpClientOptions {
  // Keep connections open between calls (a pooled client) or open one per call, each with a fresh
  // TLS context and no session resumption.
  bool reuse_connections = true;
  long max_host_connections = 16;
  long max_total_connections = 256;  // 16 host pools of 16
  // With reused connections, offer HTTP/2 in the TLS handshake (HTTP/1.1 when the server declines).
  // Each call still has a connection of its own, so no call waits behind another's body.
  bool offer_http2 = true;
  std::string ca_bundle;  // empty: the process trust bundle
};

// An outbound HTTP(S) client. Safe to use from many threads at once; no automatic retries.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole response (at most `max_body` bytes of it). Any status is
  // returned; throws NetworkError.
  HttpResponse perform(const HttpRequest& request);

  // Sends the request and returns once the status line and headers have arrived. The stream keeps
  // what it needs of the request and of the client, so either may go away before it is closed.
  std::unique_ptr<HttpStream> open(const HttpRequest& request);

  // New connections (each with a full TLS handshake for https) opened by this client so far.
  [[nodiscard]] long connections_opened() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolkaris::net
