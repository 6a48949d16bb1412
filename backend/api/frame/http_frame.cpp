/*
 * Decides what happens to a parsed request: screen refuses it or lets it through, and handle then
 * runs the matching route from the table that add fills. Handlers run inside run_guarded, which
 * turns an exception into a plain 500. finish puts the cross-origin and connection headers on an
 * answer and drops what a handler set for its framing. ApiServer is a thin front that registers
 * routes and passes its calls to a shared FrameCore. The free functions read tokens, flags and
 * JSON bodies for the handlers.
 */
#include "api/frame/http_frame.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "api/frame/frame_core.h"
#include "engine/support/console.h"
#include "engine/support/json_depth.h"
#include "engine/support/text.h"
#include "tolkaris/build_settings.h"

namespace tolkaris::api {
namespace {

constexpr const char* kAllowHeaders =
    "Content-Type, Authorization, X-Tolkaris-Desktop-Version, X-Tolkaris-Runtime-Mode, X-Tolkaris-Desktop-Platform";
constexpr const char* kAllowMethods = "GET, POST, PATCH, DELETE, OPTIONS";

// Answers that never carry a body, not even an empty one with its length.
bool status_has_no_body(int status) { return status < 200 || status == 204 || status == 304; }

// Routing reads the body of these methods; the body of any other is never read.
bool body_is_read(const std::string& method) {
  return method == "POST" || method == "PATCH" || method == "DELETE" || method == "PUT";
}

HttpResponse refusal(const Json& payload, int status) {
  HttpResponse res;
  json_response(res, payload, status);
  return res;
}

}  // namespace

std::string encode_json(const Json& payload) {
  return payload.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

void json_response(HttpResponse& res, const Json& payload, int status) {
  res.status = status;
  // For a status without a body the payload is dropped, along with any Content-Type set earlier.
  if (status_has_no_body(status)) {
    res.body.clear();
    res.headers.erase("Content-Type");
    return;
  }
  res.set_content(encode_json(payload), "application/json");
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// control characters. An empty token passes.
bool token_is_sendable(std::string_view token) {
  return std::none_of(token.begin(), token.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The scheme matches in any case, but the token is cut from the original text and keeps its own.
// "bearer  aB1 " gives "aB1"; another scheme gives "".
std::string parse_bearer_token(const std::string& authorization) {
  if (engine::ascii_lower(authorization).rfind("bearer ", 0) != 0) return {};
  const std::string_view token =
      engine::trim_ascii_space(std::string_view(authorization).substr(authorization.find(' ') + 1));
  // No real token holds a control character; such a header counts as none, as a signed-out request.
  return token_is_sendable(token) ? std::string(token) : std::string();
}

// Every failure ends in an empty object: text nested too deeply, malformed or empty text, and
// valid JSON that is an array or a scalar. Callers can look up keys without checking the kind
// first, but can't tell these cases from a real "{}".
Json parse_json_object(const std::string& body) {
  if (!engine::json_depth_within(body)) return Json::object();
  // The false turns parse exceptions off; bad text comes back as a discarded value instead.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

bool has_json_body(const HttpRequest& req) {
  std::string type = req.header("Content-Type");
  // Parameters are cut off before comparing, so "Application/JSON ; charset=utf-8" becomes
  // "application/json" once the trailing blank is gone. The size test below keeps a bare "+json"
  // from matching.
  type = engine::ascii_lower(type.substr(0, type.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type == "application/json" || (type.size() > 5 && type.ends_with("+json"));
}

Json request_json_object(const HttpRequest& req) {
  return has_json_body(req) ? parse_json_object(req.body) : Json::object();
}

bool is_local_request(const HttpRequest& req) {
  return req.remote_addr == "127.0.0.1" || req.remote_addr == "::1" || req.remote_addr == "localhost";
}

// "?fresh=YES" is true, while "?fresh" and "?fresh=0" are false. If the name is repeated, its
// first value decides.
bool query_flag(const HttpRequest& req, const std::string& name) {
  if (!req.has_param(name)) return false;
  const std::string value = engine::ascii_lower(req.param(name));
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

// A missing or unusable Authorization header leaves the token empty; the request is not refused
// here, so a route that needs a token must check it.
RequestContext request_context(const HttpRequest& req) {
  return RequestContext{parse_bearer_token(req.header("Authorization"))};
}

FrameCore::FrameCore(FrameOptions options, ConnectionLimits limits)
    : options_(std::move(options)), limits_(limits), pool_(limits.handler_threads, std::chrono::seconds(5)) {}

void FrameCore::add(const std::string& method, const std::string& path, Route route) {
  // Must come before the move below, which empties route. The larger bound belongs to the path, so
  // it holds for every method registered on it.
  if (route.streamed) upload_paths_.insert(path);
  routes_[path][method] = std::move(route);
}

// The result points into routes_ and is null when either the path or the method is unknown; screen
// tells the two apart.
const Route* FrameCore::find(const std::string& method, const std::string& path) const {
  const auto by_path = routes_.find(path);
  if (by_path == routes_.end()) return nullptr;
  const auto route = by_path->second.find(method);
  return route == by_path->second.end() ? nullptr : &route->second;
}

std::size_t FrameCore::body_bound(const std::string& path) const {
  return upload_paths_.count(path) ? kMaxUploadBytes : kMaxBodyBytes;
}

bool FrameCore::host_allowed(const HttpRequest& req) const {
  const std::string host = engine::ascii_lower(req.header("Host"));
  // Uses port_ once it is set and the configured port before that. The port is part of the match:
  // with 8000, "LOCALHOST:8000" passes and "localhost" alone does not.
  const std::string port = ":" + std::to_string(port_ != 0 ? port_ : options_.port);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port ||
         host == engine::ascii_lower(options_.host) + port;
}

bool FrameCore::origin_allowed(const std::string& origin) const {
  return std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin) !=
         options_.allowed_origins.end();
}

// Checks run in order and the first that fails gives the answer. A result without a refusal means
// that find has a route for this request, which handle relies on.
Screening FrameCore::screen(const HttpRequest& req, const BodyFraming& framing) const {
  Screening s;
  // A body nobody will read would be served as the next request: the connection ends after the answer.
  s.close = framing.has_body() && !body_is_read(req.method);
  // A refused request's body is left unread, so its connection must close too, even for a method
  // whose body is normally read.
  const auto refuse = [&](HttpResponse res) {
    s.refusal = std::move(res);
    s.close = s.close || framing.has_body();
    return s;
  };
  if (req.headers.size() > kMaxHeaderFields) {
    return refuse(refusal(Json{{"ok", false}, {"error", "Too many header fields."}}, 431));
  }
  if (framing.kind == BodyFraming::Kind::invalid) {
    // With invalid framing nobody can tell where the next request starts, so the connection closes
    // whether or not a body was announced.
    s.close = true;
    return refuse(refusal(Json{{"ok", false}, {"error", "Bad Request"}}, 400));
  }
  if (framing.kind == BodyFraming::Kind::unsupported) {
    return refuse(refusal(Json{{"ok", false}, {"error", "Not Implemented"}}, 501));
  }
  // Refuses on the announced length, before the body is taken in. A length equal to the bound
  // still passes.
  if (framing.kind == BodyFraming::Kind::length && framing.length > body_bound(req.path)) {
    s.close = true;
    return refuse(refusal(Json{{"ok", false}, {"error", "Request body is too large."}}, 413));
  }
  // A pre-flight is answered here for any path, ahead of the Host, Origin and route checks. The
  // 204 says nothing about permission; that lies in the headers finish adds.
  if (req.method == "OPTIONS") {
    HttpResponse res;
    res.status = 204;
    return refuse(std::move(res));
  }
  // A page on another site can reach 127.0.0.1 through a DNS name it controls (rebinding); such
  // requests carry that name in Host and are refused before any handler reads local state.
  if (!host_allowed(req)) return refuse(refusal(Json{{"ok", false}, {"error", "Forbidden"}}, 403));
  // A cross-site form or text/plain POST needs no pre-flight; refuse changes from unknown pages.
  const bool changes_state = req.method == "POST" || req.method == "PATCH" || req.method == "DELETE";
  // A request without an Origin header passes, as from a command-line client.
  if (changes_state && req.has_header("Origin") && !origin_allowed(req.header("Origin"))) {
    return refuse(refusal(Json{{"ok", false}, {"error", "Forbidden"}}, 403));
  }
  // Has to precede the 404 test, because find returns null for a known path with the wrong method
  // as well.
  if (const auto it = routes_.find(req.path); it != routes_.end() && !it->second.count(req.method)) {
    HttpResponse res;
    res.status = 405;
    res.set_content("Method Not Allowed", "text/plain");
    return refuse(std::move(res));
  }
  if (!find(req.method, req.path)) {
    HttpResponse res;
    res.status = 404;
    res.set_content("Not Found", "text/plain");
    return refuse(std::move(res));
  }
  return s;
}

// req may be null, for an answer that belongs to no readable request; its origin then counts as
// empty.
void FrameCore::finish(const HttpRequest* req, HttpResponse& res, bool close) const {
  const std::string origin = req ? req->header("Origin") : std::string();
  // One origin is named because browsers reject "*" when credentials are allowed. An unlisted page
  // gets the fallback, which doesn't match its own origin, so its browser withholds the answer.
  res.headers.set("Access-Control-Allow-Origin", origin_allowed(origin) ? origin : options_.fallback_origin);
  res.headers.set("Access-Control-Allow-Headers", kAllowHeaders);
  res.headers.set("Access-Control-Allow-Methods", kAllowMethods);
  res.headers.set("Access-Control-Allow-Credentials", "true");
  // Length and transfer coding describe how the answer is sent, so values left by a handler are
  // removed lest they disagree with the body.
  res.headers.erase("Content-Length");
  res.headers.erase("Transfer-Encoding");
  if (status_has_no_body(res.status)) {
    res.body.clear();
    res.headers.erase("Content-Type");
  }
  res.headers.erase("Keep-Alive");
  if (close) {
    res.headers.set("Connection", "close");
  } else {
    res.headers.set("Connection", "Keep-Alive");
    res.headers.set("Keep-Alive", "timeout=" + std::to_string(limits_.idle_timeout.count()) +
                                      ", max=" + std::to_string(limits_.keep_alive_max_count));
  }
}

void FrameCore::run_guarded(const HttpRequest& req, HttpResponse& res, const std::function<void()>& call) const {
  try {
    call();
    return;
  } catch (const std::exception& e) {
    // The failure's text may carry request data; the console gets its kind, the caller a plain 500.
    engine::safe_print("API ROUTE ERROR:", req.method, req.path, typeid(e).name());
  } catch (...) {
    engine::safe_print("API ROUTE ERROR:", req.method, req.path);
  }
  // Starts from a fresh response, so headers, body or an after_sent callback set before the
  // exception don't leak into the 500.
  res = HttpResponse{};
  res.status = 500;
  res.set_content("Internal Server Error", "text/plain");
}

// Takes a request whose body is already in memory, and returns the answer without calling finish.
HttpResponse FrameCore::handle(const HttpRequest& req) {
  const BodyFraming framing = body_framing(req);
  Screening screening = screen(req, framing);
  if (screening.refusal) return std::move(*screening.refusal);
  const Route& route = *find(req.method, req.path);
  const RequestContext rc = request_context(req);
  HttpResponse res;
  if (route.streamed) {
    run_guarded(req, res, [&] {
      std::unique_ptr<BodySink> sink = route.streamed->open(req, rc);
      // The body reaches the sink in one piece. An empty body counts as whole without a receive
      // call; one over the bound, or one the sink turns down, makes whole false. The route's
      // finish runs in either case and must look at that flag.
      const bool whole =
          req.body.size() <= kMaxUploadBytes && (req.body.empty() || sink->receive(req.body.data(), req.body.size()));
      route.streamed->finish(req, res, *sink, whole, rc);
    });
    return res;
  }
  // Without this check parse_json_object would turn such a body into an empty object, and the
  // handler would see missing fields instead of the caller getting a 400.
  if (has_json_body(req) && !engine::json_depth_within(req.body)) {
    json_response(res, Json{{"ok", false}, {"error", "Request body is nested too deeply."}}, 400);
    return res;
  }
  run_guarded(req, res, [&] { route.handler(req, res, rc); });
  return res;
}

// The options are kept here as well as in the core, because bind reads the host and port from this
// copy.
ApiServer::ApiServer(FrameOptions options, ConnectionLimits limits)
    : options_(options), core_(std::make_shared<FrameCore>(std::move(options), limits)) {}

// Connections are stopped before the handler pool.
ApiServer::~ApiServer() {
  stop();
  core_->pool().stop();
}

void ApiServer::add_route(const std::string& method, const std::string& path, Handler handler, bool polling) {
  core_->add(method, path, Route{std::move(handler), nullptr, polling});
}

void ApiServer::get(const std::string& path, Handler handler) { add_route("GET", path, std::move(handler), false); }

void ApiServer::get_polling(const std::string& path, Handler handler) {
  add_route("GET", path, std::move(handler), true);
}

void ApiServer::post(const std::string& path, Handler handler) { add_route("POST", path, std::move(handler), false); }

void ApiServer::patch(const std::string& path, Handler handler) { add_route("PATCH", path, std::move(handler), false); }

void ApiServer::del(const std::string& path, Handler handler) { add_route("DELETE", path, std::move(handler), false); }

// The handler stays null: handle picks the streamed branch whenever the second member is set and
// never calls the first.
void ApiServer::post_streamed(const std::string& path, StreamedRoute route) {
  core_->add("POST", path, Route{nullptr, std::make_shared<StreamedRoute>(std::move(route)), false});
}

// bound_port_ changes only on success, and takes the port from the core rather than from the
// options.
bool ApiServer::bind() {
  if (!core_->bind(options_.host, options_.port)) return false;
  bound_port_ = core_->port();
  return true;
}

void ApiServer::listen() { core_->run(); }

void ApiServer::stop() { core_->stop(); }

HttpResponse ApiServer::handle(const HttpRequest& req) { return core_->handle(req); }

std::string ApiServer::serve_bytes(std::string_view input, int max_requests, const std::string& remote_addr) {
  return core_->serve_bytes(input, max_requests, remote_addr);
}

}  // namespace tolkaris::api
