#include "api/frame/http_frame.h"

#include "api/frame/connection_scheduler.h"
#include "api/frame/request_stream.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <sys/resource.h>
#include <sys/socket.h>

#include "engine/support/console.h"
#include "engine/support/json_depth.h"
#include "engine/support/text.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::api {
namespace {

constexpr const char* kAllowHeaders =
    "Content-Type, Authorization, X-Tolkaris-Desktop-Version, X-Tolkaris-Runtime-Mode, X-Tolkaris-Desktop-Platform";
constexpr const char* kAllowMethods = "GET, POST, PATCH, DELETE, OPTIONS";

// The library's server with its connection handling replaced: accepted sockets go to the
// scheduler, which serves each request through the library's own request processing.
class FrameServer final : public httplib::Server {
 public:
  explicit FrameServer(SchedulerLimits limits)
      : scheduler_(limits, [this](Connection& c, std::chrono::steady_clock::time_point deadline) {
          return serve_request(c, deadline);
        }) {
    new_task_queue = [this] { return new InlineQueue(scheduler_); };
  }

  ConnectionScheduler& scheduler() { return scheduler_; }

  // Serves the next request read from `connection`; true when the connection may carry another.
  // A request whose body was not read to its end (refused before it, never read by its route, cut
  // off) ends the connection: its remaining bytes would otherwise be served as the next request.
  bool serve_one(httplib::Stream& connection, bool last, const std::function<void()>& head_read) {
    RequestStream request(connection);
    bool closed = false;
    const bool ok = process_request(request, last, closed, [&](httplib::Request& req) {
      request.begin_body(body_framing(req));
      head_read();
    });
    return ok && !closed && !last && request.body_consumed();
  }

 private:
  // The accept loop hands each socket over at once, so the listener never waits on a connection.
  class InlineQueue final : public httplib::TaskQueue {
   public:
    explicit InlineQueue(ConnectionScheduler& scheduler) : scheduler_(scheduler) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { scheduler_.stop(); }

   private:
    ConnectionScheduler& scheduler_;
  };

  bool process_and_close_socket(socket_t sock) override {
    scheduler_.adopt(sock);
    return true;
  }

  bool serve_request(Connection& connection, std::chrono::steady_clock::time_point deadline) {
    ConnectionStream stream(connection, scheduler_.limits(), deadline);
    const bool last = connection.served + 1 >= scheduler_.limits().keep_alive_max_count;
    return serve_one(stream, last, [&stream] { stream.head_complete(); });
  }

  ConnectionScheduler scheduler_;
};

// Lets the process hold as many sockets as the system allows (a flood of local connections must
// not leave accept() failing), and sizes the idle-connection cap below that with room to spare.
std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 512;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto usable = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return static_cast<std::size_t>(std::clamp<rlim_t>(usable > 512 ? usable - 512 : 64, 64, 8192));
}

// Tells the client that the connection ends after this answer; the server then closes it.
void close_after(httplib::Response& res) {
  res.headers.erase("Connection");
  res.set_header("Connection", "close");
}

bool ends_connection(const httplib::Response& res) {
  const auto [first, last] = res.headers.equal_range("Connection");
  return std::any_of(first, last, [](const auto& field) { return engine::ascii_lower(field.second) == "close"; });
}

// Routing reads the body of these methods; the body of any other is never read.
bool body_is_read(const std::string& method) {
  return method == "POST" || method == "PATCH" || method == "DELETE" || method == "PUT";
}

// Answers that never carry a body, not even an empty one with its length.
bool status_has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

void answer_body_too_large(httplib::Response& res) {
  close_after(res);
  json_response(res, Json{{"ok", false}, {"error", "Request body is too large."}}, 413);
}

// The whole body read through `reader`, refused as soon as it passes `bound`. Nothing when it could
// not be had: the answer is then set, and the connection ends (the rest of the body is unread).
std::optional<std::string> read_bounded_body(const httplib::ContentReader& reader, std::size_t bound,
                                             httplib::Response& res) {
  std::string body;
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    if (size > bound - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (read) return body;
  if (too_large) {
    answer_body_too_large(res);
  } else {
    close_after(res);
    json_response(res, Json{{"ok", false}, {"error", "Bad Request"}}, 400);
  }
  return std::nullopt;
}

}  // namespace

std::string encode_json(const Json& payload) {
  return payload.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

void json_response(httplib::Response& res, const Json& payload, int status) {
  res.status = status;
  if (status_has_no_body(status)) {
    res.body.clear();
    res.headers.erase("Content-Type");
    return;
  }
  res.set_content(encode_json(payload), "application/json");
}

bool token_is_sendable(std::string_view token) {
  return std::none_of(token.begin(), token.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string parse_bearer_token(const std::string& authorization) {
  if (engine::ascii_lower(authorization).rfind("bearer ", 0) != 0) return {};
  const std::string_view token =
      engine::trim_ascii_space(std::string_view(authorization).substr(authorization.find(' ') + 1));
  // No real token holds a control character; such a header counts as none, as a signed-out request.
  return token_is_sendable(token) ? std::string(token) : std::string();
}

Json parse_json_object(const std::string& body) {
  if (!engine::json_depth_within(body)) return Json::object();
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

bool has_json_body(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = engine::ascii_lower(type.substr(0, type.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json" || (type.size() > 5 && type.ends_with("+json"));
}

Json request_json_object(const httplib::Request& req) {
  return has_json_body(req) ? parse_json_object(req.body) : Json::object();
}

bool is_local_request(const httplib::Request& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" || req.remote_addr == "localhost";
}

bool query_flag(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name.c_str())) return false;
  const std::string value = engine::ascii_lower(req.get_param_value(name.c_str()));
  return value == "1" || value == "true" || value == "yes";
}

std::vector<std::string> frontend_origins() {
  std::vector<std::string> origins;
  // Any local program can serve a page on these ports, so only development builds trust them.
  if (build::kDevelopmentBuild) {
    origins = {"http://127.0.0.1:1420", "http://127.0.0.1:5173", "http://localhost:1420", "http://localhost:5173"};
  }
  for (const char* origin : {build::kWebviewSchemeOrigin, build::kWebviewHttpOrigin, build::kWebviewHttpsOrigin,
                             build::kVendorOrigin, build::kVendorWwwOrigin, build::kHostedOrigin}) {
    origins.emplace_back(origin);
  }
  return origins;
}

std::string fallback_origin() { return build::kVendorOrigin; }

ApiServer::ApiServer(FrameOptions options) : options_(std::move(options)) {
  SchedulerLimits limits;
  limits.max_idle_connections = raise_descriptor_limit();
  auto server = std::make_unique<FrameServer>(limits);
  scheduler_ = &server->scheduler();
  server_ = std::move(server);
  server_->set_tcp_nodelay(true);
  // Remember the listening socket so bind() can widen its accept queue (see there).
  server_->set_socket_options([this](int sock) {
    httplib::default_socket_options(sock);
    listen_socket_ = sock;
  });
  server_->set_payload_max_length(kMaxUploadBytes);
  // What the answers' Keep-Alive header announces; the scheduler enforces both.
  server_->set_keep_alive_max_count(limits.keep_alive_max_count);
  server_->set_keep_alive_timeout(limits.idle_timeout.count());
  install_pipeline();
}

ApiServer::~ApiServer() { stop(); }

void ApiServer::remember(const std::string& method, const std::string& path) {
  methods_by_path_[path].insert(method);
}

RequestContext request_context(const httplib::Request& req) {
  return RequestContext{parse_bearer_token(req.get_header_value("Authorization"))};
}

httplib::Server::Handler ApiServer::without_body(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, request_context(req));
  };
}

httplib::Server::HandlerWithContentReader ApiServer::with_body(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    // Read here rather than by the library, so a chunked body stops at the route's bound as it arrives.
    std::optional<std::string> body = read_bounded_body(reader, kMaxBodyBytes, res);
    if (!body) return;
    httplib::Request full = req;
    full.body = std::move(*body);
    // Refused here rather than read as {}: the caller sent something, and it is not usable.
    if (has_json_body(full) && !engine::json_depth_within(full.body)) {
      json_response(res, Json{{"ok", false}, {"error", "Request body is nested too deeply."}}, 400);
      return;
    }
    handler(full, res, request_context(full));
  };
}

void ApiServer::get(const std::string& path, Handler handler) {
  remember("GET", path);
  server_->Get(path, without_body(std::move(handler)));
}

void ApiServer::get_polling(const std::string& path, Handler handler) {
  polling_paths_.insert(path);
  get(path, std::move(handler));
}

void ApiServer::post(const std::string& path, Handler handler) {
  remember("POST", path);
  server_->Post(path, with_body(std::move(handler)));
}

void ApiServer::patch(const std::string& path, Handler handler) {
  remember("PATCH", path);
  server_->Patch(path, with_body(std::move(handler)));
}

void ApiServer::del(const std::string& path, Handler handler) {
  remember("DELETE", path);
  server_->Delete(path, with_body(std::move(handler)));
}

void ApiServer::post_streamed(const std::string& path, ReaderHandler handler) {
  remember("POST", path);
  upload_paths_.insert(path);
  server_->Post(path, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
    // The handler reads the body itself; these counts bound it and tell whether it was read to its end.
    std::size_t received = 0;
    bool too_large = false;
    bool read_whole = false;
    const auto bounded = [&](httplib::ContentReceiver receiver) {
      return [&, receiver = std::move(receiver)](const char* data, std::size_t size) {
        received += size;
        if (received > kMaxUploadBytes) {
          too_large = true;
          return false;
        }
        return receiver(data, size);
      };
    };
    const httplib::ContentReader counted(
        [&](httplib::ContentReceiver receiver) { return read_whole = reader(bounded(std::move(receiver))); },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
          return read_whole = reader(std::move(header), bounded(std::move(receiver)));
        });
    handler(req, res, counted, request_context(req));
    if (too_large) {
      answer_body_too_large(res);
    } else if (!read_whole && body_framing(req).has_body()) {
      close_after(res);
    }
  });
}

bool ApiServer::host_allowed(const httplib::Request& req) const {
  const std::string host = engine::ascii_lower(req.get_header_value("Host"));
  const std::string port = ":" + std::to_string(bound_port_ != 0 ? bound_port_ : options_.port);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port ||
         host == engine::ascii_lower(options_.host) + port;
}

bool ApiServer::origin_allowed(const std::string& origin) const {
  return std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
         options_.allowed_origins.end();
}

httplib::Server::HandlerResponse ApiServer::screen_request(const httplib::Request& req, httplib::Response& res,
                                                           const BodyFraming& framing) const {
  using R = httplib::Server::HandlerResponse;
  // Runs before the library reads the body, so a refused body is never read.
  if (req.headers.size() > kMaxHeaderFields) {
    json_response(res, Json{{"ok", false}, {"error", "Too many header fields."}}, 431);
    return R::Handled;
  }
  if (framing.kind == BodyFraming::Kind::invalid) {
    close_after(res);
    json_response(res, Json{{"ok", false}, {"error", "Bad Request"}}, 400);
    return R::Handled;
  }
  if (framing.kind == BodyFraming::Kind::unsupported) {
    json_response(res, Json{{"ok", false}, {"error", "Not Implemented"}}, 501);
    return R::Handled;
  }
  const std::size_t limit = upload_paths_.count(req.path) ? kMaxUploadBytes : kMaxBodyBytes;
  if (framing.kind == BodyFraming::Kind::length && framing.length > limit) {
    answer_body_too_large(res);
    return R::Handled;
  }
  if (req.method == "OPTIONS") {
    res.status = 204;
    return R::Handled;
  }
  // A page on another site can reach 127.0.0.1 through a DNS name it controls (rebinding); such
  // requests carry that name in Host and are refused before any handler reads local state.
  if (!host_allowed(req)) {
    json_response(res, Json{{"ok", false}, {"error", "Forbidden"}}, 403);
    return R::Handled;
  }
  // A cross-site form or text/plain POST needs no pre-flight; refuse changes from unknown pages.
  const bool changes_state = req.method == "POST" || req.method == "PATCH" || req.method == "DELETE";
  if (changes_state && req.has_header("Origin") && !origin_allowed(req.get_header_value("Origin"))) {
    json_response(res, Json{{"ok", false}, {"error", "Forbidden"}}, 403);
    return R::Handled;
  }
  if (auto it = methods_by_path_.find(req.path); it != methods_by_path_.end() && !it->second.count(req.method)) {
    res.status = 405;
    res.set_content("Method Not Allowed", "text/plain");
    return R::Handled;
  }
  return R::Unhandled;
}

void ApiServer::install_pipeline() {
  auto add_cors = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    // Runs before and after routing; set_header appends, so drop the values of the first pass.
    for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
                             "Access-Control-Allow-Methods", "Access-Control-Allow-Credentials"}) {
      res.headers.erase(name);
    }
    res.set_header("Access-Control-Allow-Origin", origin_allowed(origin) ? origin : options_.fallback_origin);
    res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
    res.set_header("Access-Control-Allow-Methods", kAllowMethods);
    res.set_header("Access-Control-Allow-Credentials", "true");
  };

  server_->set_pre_routing_handler([this, add_cors](const httplib::Request& req, httplib::Response& res) {
    add_cors(req, res);
    const BodyFraming framing = body_framing(req);
    const auto handled = screen_request(req, res, framing);
    // A body nobody will read would be served as the next request: the connection ends after the answer.
    if (framing.has_body() && (handled == httplib::Server::HandlerResponse::Handled || !body_is_read(req.method))) {
      close_after(res);
    }
    return handled;
  });

  server_->set_post_routing_handler([add_cors](const httplib::Request& req, httplib::Response& res) {
    add_cors(req, res);
    // The library adds Keep-Alive unless the request asked to close; an answer that ends the
    // connection says so once.
    if (ends_connection(res)) {
      res.headers.erase("Keep-Alive");
      close_after(res);
    }
    if (status_has_no_body(res.status)) res.headers.erase("Content-Length");
  });

  server_->set_error_handler([add_cors](const httplib::Request& req, httplib::Response& res) {
    add_cors(req, res);
    if (res.body.empty()) {
      // The library's own refusals other than 404 (an unreadable head or body) leave the stream unusable.
      if (res.status != 404) close_after(res);
      res.set_content(res.status == 404 ? "Not Found" : "Error", "text/plain");
    }
  });

  server_->set_exception_handler([add_cors](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    // The failure's text may carry request data; the console gets its kind, the caller a plain 500.
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      engine::safe_print("API ROUTE ERROR:", req.method, req.path, typeid(e).name());
    } catch (...) {
      engine::safe_print("API ROUTE ERROR:", req.method, req.path);
    }
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain");
    add_cors(req, res);
  });
}

bool ApiServer::bind() {
  if (options_.port == 0) {
    bound_port_ = server_->bind_to_any_port(options_.host);
  } else if (server_->bind_to_port(options_.host, options_.port)) {
    bound_port_ = options_.port;
  }
  if (bound_port_ <= 0) return false;
  // The library listens with a queue of 5; a burst of new connections (many pollers at once)
  // would then lose SYNs and wait a whole second for the retransmission.
  if (listen_socket_ >= 0) ::listen(listen_socket_, SOMAXCONN);
  return true;
}

void ApiServer::listen() {
  scheduler_->set_polling_paths(polling_paths_);
  server_->listen_after_bind();
}

void ApiServer::serve_stream(httplib::Stream& stream, int max_requests) {
  auto& server = static_cast<FrameServer&>(*server_);
  for (int i = 0; i < max_requests; ++i) {
    if (!server.serve_one(stream, i + 1 == max_requests, [] {})) break;
  }
}

void ApiServer::stop() {
  if (server_ && server_->is_running()) server_->stop();
}

}  // namespace tolkaris::api
