#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tolkaris::api {

// Local API JSON keeps the order in which keys are written.
using Json = nlohmann::ordered_json;

// The single way every route answers: compact JSON, non-ASCII as \u escapes, a trailing newline.
// A status that carries no body (1xx, 204, 304) is answered without one.
void json_response(httplib::Response& res, const Json& payload, int status = 200);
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
RequestContext request_context(const httplib::Request& req);

// The request's media type says JSON (application/json or any +json type).
bool has_json_body(const httplib::Request& req);
// A request body parsed as a JSON object; a missing body, invalid JSON, a non-object or a document
// nested deeper than engine::kMaxJsonDepth is {}. Routes never see the last: the frame answers 400.
Json parse_json_object(const std::string& body);
// The request's body as a JSON object; a body not sent as JSON (media type) also counts as {}.
Json request_json_object(const httplib::Request& req);

// The connection's peer is 127.0.0.1, ::1 or "localhost" (exact text).
bool is_local_request(const httplib::Request& req);

// A query flag counts as set when its value, lower-cased, is "1", "true" or "yes".
bool query_flag(const httplib::Request& req, const std::string& name);

using Handler = std::function<void(const httplib::Request&, httplib::Response&, const RequestContext&)>;
// A handler that reads the request body itself while it arrives (multipart uploads).
using ReaderHandler = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&,
                                         const RequestContext&)>;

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

class ConnectionScheduler;
struct BodyFraming;

// The HTTP frame: connections scheduled without a thread each (see ConnectionScheduler: idle
// connections wait on one thread, requests run on two capped lanes of workers, the polling routes
// on their own), the request pipeline (heads whose framing or host is ambiguous answered 400, size
// bounds answered 413/431 before a body is read and chunked bodies stopped at the route's bound as
// they arrive, pre-flight answers, Host and Origin checks, the request context for each handler,
// CORS headers on every answer), routing with 404 and 405, and 500 for a handler that throws. A
// connection ends after any request whose body was not read to its end. Routes are registered
// before listen().
class ApiServer {
 public:
  explicit ApiServer(FrameOptions options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  void get(const std::string& path, Handler handler);
  // A GET route answered from local state at once, which the interface polls: it is served by its
  // own lane of workers, so slow requests on other routes never hold it up.
  void get_polling(const std::string& path, Handler handler);
  void post(const std::string& path, Handler handler);
  void patch(const std::string& path, Handler handler);
  void del(const std::string& path, Handler handler);
  void post_streamed(const std::string& path, ReaderHandler handler);

  // Binds; false when the address cannot be bound.
  bool bind();
  // Serves until stop(); call after bind().
  void listen();
  void stop();
  // Serves the requests read from `stream` as one connection would (at most `max_requests`, fewer
  // when the stream ends or asks to close), without a socket: in-process drivers such as the fuzz
  // targets hand whole raw requests to the same request processing and pipeline.
  void serve_stream(httplib::Stream& stream, int max_requests = 4);
  [[nodiscard]] int port() const { return bound_port_; }
  [[nodiscard]] const FrameOptions& options() const { return options_; }

 private:
  static httplib::Server::Handler without_body(Handler handler);
  static httplib::Server::HandlerWithContentReader with_body(Handler handler);
  void remember(const std::string& method, const std::string& path);
  void install_pipeline();
  httplib::Server::HandlerResponse screen_request(const httplib::Request& req, httplib::Response& res,
                                                  const BodyFraming& framing) const;
  bool host_allowed(const httplib::Request& req) const;
  bool origin_allowed(const std::string& origin) const;

  FrameOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::map<std::string, std::set<std::string>> methods_by_path_;
  std::set<std::string> upload_paths_;  // streamed routes, allowed kMaxUploadBytes
  std::set<std::string> polling_paths_;
  ConnectionScheduler* scheduler_ = nullptr;  // owned by server_
  int bound_port_ = 0;
  int listen_socket_ = -1;
};

// The allowed browser origins and the fallback origin, from the build-time settings; the four
// development-server origins only in a development build.
std::vector<std::string> frontend_origins();
std::string fallback_origin();

}  // namespace tolkaris::api
