#pragma once

// The frame's inside, shared by the pipeline (http_frame.cpp) and the connections
// (http_connection.cpp); not part of the API the routes see.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/frame/body_framing.h"
#include "api/frame/handler_pool.h"
#include "api/frame/http_frame.h"

namespace tolkaris::api {

// What the pipeline decided about a request head before its body is read.
struct Screening {
  std::optional<HttpResponse> refusal;  // the answer, when the request is not routed
  bool close = false;                   // the connection ends after the answer
};

// A route as the connection runs it.
struct Route {
  Handler handler;                          // ordinary and polling routes
  std::shared_ptr<StreamedRoute> streamed;  // streamed routes
  bool polling = false;
};

struct ConnectionState;

// Routes, pipeline and I/O of one server. Routes are registered before serving; the I/O thread then
// owns every connection. Thread safety: stop() from any thread; the rest on the I/O thread (or
// before listen()).
class FrameCore : public std::enable_shared_from_this<FrameCore> {
 public:
  FrameCore(FrameOptions options, ConnectionLimits limits);

  // Registration
  void add(const std::string& method, const std::string& path, Route route);

  // Pipeline
  [[nodiscard]] Screening screen(const HttpRequest& req, const BodyFraming& framing) const;
  [[nodiscard]] const Route* find(const std::string& method, const std::string& path) const;
  [[nodiscard]] std::size_t body_bound(const std::string& path) const;
  // CORS headers, and the connection's fate, on an answer about to be sent.
  void finish(const HttpRequest* req, HttpResponse& res, bool close) const;
  // Runs a handler, answering 500 when it throws.
  void run_guarded(const HttpRequest& req, HttpResponse& res, const std::function<void()>& call) const;

  HttpResponse handle(const HttpRequest& req);

  // I/O
  bool bind(const std::string& host, int port);
  void run();
  void stop();
  std::string serve_bytes(std::string_view input, int max_requests, const std::string& remote_addr);

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const ConnectionLimits& limits() const { return limits_; }
  [[nodiscard]] const FrameOptions& options() const { return options_; }
  HandlerPool& pool() { return pool_; }
  boost::asio::io_context& io() { return io_; }

  // Connections, I/O thread only: counted so the longest-idle one can give way to a new one when
  // descriptors run short.
  void track(ConnectionState* c) { connections_.insert(c); }
  void untrack(ConnectionState* c) { connections_.erase(c); }
  void make_room();

 private:
  [[nodiscard]] bool host_allowed(const HttpRequest& req) const;
  [[nodiscard]] bool origin_allowed(const std::string& origin) const;

  FrameOptions options_;
  ConnectionLimits limits_;
  std::map<std::string, std::map<std::string, Route>> routes_;  // path -> method -> route
  std::set<std::string> upload_paths_;
  HandlerPool pool_;
  std::set<ConnectionState*> connections_;
  std::size_t max_connections_ = 4096;
  int port_ = 0;
  // Destroyed before the members above: its pending coroutines (the connections) still use them.
  boost::asio::io_context io_{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace tolkaris::api
