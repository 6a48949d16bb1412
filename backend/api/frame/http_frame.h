#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/frame/http_exchange.h"

namespace tolkaris::api {

// Local API JSON keeps the order in which keys are written.
using Json = nlohmann::ordered_json;

// The single way every route answers: compact JSON, non-ASCII as \u escapes, a trailing newline.
// A status that carries no body (1xx, 204, 304) is answered without one.
void json_response(HttpResponse& res, const Json& payload, int status = 200);
std::string encode_json(const Json& payload);

// What the pipeline read from a request before routing, handed to its handler as a value.
struct RequestContext {
  std::string bearer_token;  // empty when the request carried none
  [[nodiscard]] bool has_token() const { return !bearer_token.empty(); }
};

// The token rule of the pipeline: "bearer " (any case, one blank) then the trimmed rest; a rest
// holding a control character is no token.
std::string parse_bearer_token(const std::string& authorization);
// A token may travel in an outbound Authorization field: it holds no control character (CR, LF and
// NUL among them), which would end or split the field.
bool token_is_sendable(std::string_view token);
// The context the pipeline hands to the request's handler.
RequestContext request_context(const HttpRequest& req);

// The request's media type says JSON (application/json or any +json type).
bool has_json_body(const HttpRequest& req);
// A request body parsed as a JSON object; a missing body, invalid JSON, a non-object or a document
// nested deeper than engine::kMaxJsonDepth is {}. Routes never see the last: the frame answers 400.
Json parse_json_object(const std::string& body);
// The request's body as a JSON object; a body not sent as JSON (media type) also counts as {}.
Json request_json_object(const HttpRequest& req);

// The connection's peer is 127.0.0.1, ::1 or "localhost" (exact text).
bool is_local_request(const HttpRequest& req);

// A query flag counts as set when its value, lower-cased, is "1", "true" or "yes".
bool query_flag(const HttpRequest& req, const std::string& name);

using Handler = std::function<void(const HttpRequest&, HttpResponse&, const RequestContext&)>;

// Takes a streamed route's body as it arrives, on the server's I/O thread: receive() must not block.
// Returning false stops the read (the connection then ends after the answer).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool receive(const char* data, std::size_t size) = 0;
};
// A route that reads its body as it arrives (multipart uploads): `open` makes the request's sink
// before the body is read; `finish` answers on a handler thread once the body has been read,
// `body_whole` telling whether the sink took all of it.
struct StreamedRoute {
  std::function<std::unique_ptr<BodySink>(const HttpRequest&, const RequestContext&)> open;
  std::function<void(const HttpRequest&, HttpResponse&, BodySink&, bool body_whole, const RequestContext&)> finish;
};

// Request bounds: the largest body an ordinary route accepts, the largest upload a streamed route
// accepts (a personal-voice recording), and the most header fields one request may carry.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxUploadBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;

struct FrameOptions {
  std::string host = "127.0.0.1";
  int port = 8790;
  std::vector<std::string> allowed_origins;  // FRONTEND_ORIGINS
  std::string fallback_origin;
};

// How long each phase of a connection may take, and how many requests it may carry.
struct ConnectionLimits {
  std::chrono::seconds head_timeout{5};     // the whole request head, from its first byte
  std::chrono::seconds read_timeout{5};     // each wait for body bytes
  std::chrono::seconds body_timeout{120};   // the whole body of one request
  std::chrono::seconds write_timeout{30};   // the whole answer
  std::chrono::seconds idle_timeout{10};    // a kept-alive connection with no request is closed after this
  std::chrono::seconds closing_drain{2};    // a closed connection's late input is read and dropped this long
  std::size_t keep_alive_max_count = 1000;  // requests per connection
  std::size_t handler_threads = 32;         // the most route handlers running at once
};

class FrameCore;

// The HTTP frame: every connection is a coroutine on one I/O thread, so a connection that waits
// (idle, or a sender that trickles its bytes) holds no thread; each phase of a request has its own
// time-out. Handlers run on a pool of threads of their own once their request has arrived whole,
// except the polling routes, which are answered on the I/O thread at once. The request pipeline:
// heads whose framing or host is ambiguous answered 400, size bounds answered 413/431 before a body
// is read and chunked bodies stopped at the route's bound as they arrive, pre-flight answers, Host
// and Origin checks, the request context for each handler, CORS headers on every answer; routing
// with 404 and 405, and 500 for a handler that throws. A connection ends after any request whose
// body was not read to its end, with what the peer still sends read and dropped for a while so the
// answer reaches it. Routes are registered before listen(); stop() may be called from any thread.
class ApiServer {
 public:
  explicit ApiServer(FrameOptions options, ConnectionLimits limits = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  void get(const std::string& path, Handler handler);
  // A GET route answered from local state at once, which the interface polls: it is answered on the
  // I/O thread, so slow requests on other routes never hold it up. Its handler must not block.
  void get_polling(const std::string& path, Handler handler);
  void post(const std::string& path, Handler handler);
  void patch(const std::string& path, Handler handler);
  void del(const std::string& path, Handler handler);
  // A POST route whose body, up to kMaxUploadBytes, is read as it arrives.
  void post_streamed(const std::string& path, StreamedRoute route);

  // Binds; false when the address cannot be bound.
  bool bind();
  // Serves until stop() on the calling thread; call after bind().
  void listen();
  void stop();
  // Serves `input` as the bytes one connection from `remote_addr` brings (at most `max_requests`
  // requests, fewer when the input ends or asks to close) through the same request path as a
  // socket's, without a listener, and returns what the server wrote back. For in-process drivers
  // (the fuzz targets, frame tests).
  std::string serve_bytes(std::string_view input, int max_requests = 4, const std::string& remote_addr = "127.0.0.1");

  // Answers one request value through the pipeline and its route on the calling thread, with no
  // connection at all (its body taken as already read): routes are tested this way. The answer
  // comes without the headers the connection adds (CORS, Connection).
  HttpResponse handle(const HttpRequest& req);

  [[nodiscard]] int port() const { return bound_port_; }
  [[nodiscard]] const FrameOptions& options() const { return options_; }

 private:
  void add_route(const std::string& method, const std::string& path, Handler handler, bool polling);

  FrameOptions options_;
  std::shared_ptr<FrameCore> core_;
  int bound_port_ = 0;
};

// The allowed browser origins and the fallback origin, from the build-time settings; the four
// development-server origins only in a development build.
std::vector<std::string> frontend_origins();
std::string fallback_origin();

}  // namespace tolkaris::api
