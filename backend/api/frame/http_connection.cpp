// The frame's connections: the listener and one coroutine per connection on the I/O thread.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/frame/frame_core.h"
#include "engine/support/json_depth.h"
#include "engine/support/text.h"

namespace tolkaris::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the frame needs of any connection, whatever its socket: to close it and to know how long it
// has waited for a request.
struct ConnectionState {
  virtual ~ConnectionState() = default;
  virtual void close() = 0;
  std::optional<Clock::time_point> idle_since;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A request head larger than this is refused (431) rather than held.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

bool body_is_read(const std::string& method) {
  return method == "POST" || method == "PATCH" || method == "DELETE" || method == "PUT";
}

bool is_known_method(const std::string& method) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

HttpResponse json_answer(const Json& payload, int status) {
  HttpResponse res;
  json_response(res, payload, status);
  return res;
}

HttpResponse bad_request() { return json_answer(Json{{"ok", false}, {"error", "Bad Request"}}, 400); }
HttpResponse too_large() { return json_answer(Json{{"ok", false}, {"error", "Request body is too large."}}, 413); }

// The head the parser refused declares a length too large for any integer (every Content-Length
// copy plain digits): that is a body too large, not a malformed head.
bool declares_overlong_length(std::string_view head) {
  head = head.substr(0, head.find("\r\n\r\n"));
  bool any = false;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || engine::ascii_lower(line.substr(0, colon)) != "content-length") continue;
    const std::string_view value = engine::trim_ascii_space(line.substr(colon + 1));
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    any = true;
  }
  return any;
}

// The parser refuses a field value holding a control character, but such a value is refused where
// it matters instead (the token rule treats such an Authorization as none; such an Origin or Host is
// no allowed one), as before. Each one in a field value (a bare CR, NUL, ESC, DEL, ...) is masked
// with 0xFF, a byte that UTF-8 text never holds, for the parser, and put back in the parsed values
// after. Returns the masked bytes in order; a head that holds 0xFF itself is left as it is.
std::string mask_value_controls(char* head, std::size_t size) {
  std::string masked;
  if (std::string_view(head, size).find('\xff') != std::string_view::npos) return masked;
  bool in_value = false;
  bool request_line = true;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = head[i];
    if (c == '\r' && i + 1 < size && head[i + 1] == '\n') {
      in_value = false;
      request_line = false;
      ++i;
      continue;
    }
    if (request_line) continue;
    if (!in_value) {
      in_value = c == ':';
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f) {
      masked.push_back(c);
      head[i] = '\xff';
    }
  }
  return masked;
}

// The value of a parsed field with the bytes masked before parsing put back, taken in order.
std::string unmasked(std::string_view value, const std::string& masked, std::size_t& next) {
  std::string out(value);
  if (masked.empty()) return out;
  for (char& c : out) {
    if (c == '\xff' && next < masked.size()) c = masked[next++];
  }
  return out;
}

// How a body read ended.
enum class BodyEnd {
  whole,      // read to its end
  too_large,  // passed the route's bound
  broken,     // its framing broke
  stopped,    // the receiver stopped it
  lost,       // the peer went away or the read timed out: nobody to answer
};

template <typename Socket>
class Connection final : public ConnectionState {
 public:
  Connection(FrameCore& core, Socket socket, std::string remote_addr, std::size_t max_requests, bool inline_handlers)
      : core_(core),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        remote_addr_(std::move(remote_addr)),
        max_requests_(std::max<std::size_t>(max_requests, 1)),
        inline_handlers_(inline_handlers) {
    if (!inline_handlers_) core_.track(this);
  }
  ~Connection() override {
    if (!inline_handlers_) core_.untrack(this);
  }

  void close() override {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  static asio::awaitable<void> serve(std::shared_ptr<Connection> self) {
    asio::co_spawn(self->socket_.get_executor(), watchdog(self), asio::detached);
    co_await self->serve_requests();
    self->finished_ = true;
    self->timer_.cancel();
    self->close();
  }

 private:
  // Closes the socket once the current phase's deadline passes, which ends whatever waits on it.
  static asio::awaitable<void> watchdog(std::shared_ptr<Connection> self) {
    while (!self->finished_) {
      self->timer_.expires_at(self->deadline_);
      co_await self->timer_.async_wait(kTuple);
      if (!self->finished_ && Clock::now() >= self->deadline_) {
        self->close();
        break;
      }
    }
  }

  void expire_at(Clock::time_point deadline) {
    deadline_ = deadline;
    timer_.cancel();
  }
  void expire_after(std::chrono::steady_clock::duration d) { expire_at(Clock::now() + d); }

  asio::awaitable<void> serve_requests() {
    const ConnectionLimits& limits = core_.limits();
    for (std::size_t served = 0; served < max_requests_; ++served) {
      // Waiting for the next request costs no thread, only this coroutine.
      if (buffer_.size() == 0) {
        idle_since = Clock::now();
        expire_after(limits.idle_timeout);
        auto [ec] = co_await socket_.async_wait(Socket::wait_read, kTuple);
        idle_since.reset();
        if (ec) co_return;
      }
      // The head must arrive within its time-out however slowly its bytes trickle in.
      expire_after(limits.head_timeout);
      std::size_t head_size = 0;
      while ((head_size = head_end()) == 0) {
        if (buffer_.size() > kMaxHeadBytes) {
          HttpResponse res = json_answer(Json{{"ok", false}, {"error", "Too many header fields."}}, 431);
          co_await answer(nullptr, res, true);
          co_return;
        }
        // A peer that leaves, or a head that does not come in time, gets no answer.
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kTuple);
        if (ec) co_return;
        buffer_.commit(n);
      }
      char* const head = static_cast<char*>(buffer_.data().data());
      const std::string masked = mask_value_controls(head, head_size);
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kMaxHeadBytes);
      parser.body_limit(boost::none);
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(head, head_size), ec);
      if (ec || !parser.is_header_done()) {
        const std::string_view raw(head, head_size);
        HttpResponse res =
            ec == http::error::bad_content_length && declares_overlong_length(raw) ? too_large() : bad_request();
        co_await answer(nullptr, res, true);
        co_return;
      }
      buffer_.consume(used);
      if (!co_await serve_request(parser.get(), masked, served + 1 == max_requests_)) co_return;
    }
  }

  // The length of the request head at the front of the buffer (through its blank line), 0 while
  // it has not all arrived.
  std::size_t head_end() {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // Blank lines before a request line are dropped, as a peer may send them after a body.
    const std::size_t start = std::min(data.find_first_not_of("\r\n"), data.size());
    buffer_.consume(start);
    data.remove_prefix(start);
    const std::size_t end = data.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
  }

  // Serves one request whose head has been read; false when the connection ends.
  asio::awaitable<bool> serve_request(const http::request<http::empty_body>& head, const std::string& masked,
                                      bool last) {
    HttpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    split_target(req.target, req.path, req.query);
    req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::size_t next_masked = 0;
    for (const auto& field : head) {
      req.headers.add(std::string(field.name_string()), unmasked(field.value(), masked, next_masked));
    }
    req.remote_addr = remote_addr_;

    const BodyFraming framing = body_framing(req);
    if (!is_known_method(req.method)) {
      HttpResponse res = bad_request();
      co_await answer(&req, res, true);
      co_return false;
    }
    Screening screening = core_.screen(req, framing);
    bool close = last || !head.keep_alive() || screening.close;
    HttpResponse res;
    if (screening.refusal) {
      res = std::move(*screening.refusal);
      co_return co_await answer(&req, res, close);
    }
    const Route& route = *core_.find(req.method, req.path);
    const RequestContext rc = request_context(req);
    const bool reads_body = body_is_read(req.method) && framing.has_body();
    if (reads_body && engine::ascii_lower(req.header("Expect")) == "100-continue") {
      // The client holds its body back until told to send it.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      expire_after(core_.limits().write_timeout);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
      if (ec) co_return false;
    }

    if (route.streamed) {
      std::unique_ptr<BodySink> sink;
      core_.run_guarded(req, res, [&] { sink = route.streamed->open(req, rc); });
      if (!sink) {
        co_return co_await answer(&req, res, close || reads_body);
      }
      const BodyEnd end = co_await read_body(
          framing, kMaxUploadBytes, [&](std::string_view piece) { return sink->receive(piece.data(), piece.size()); });
      if (end == BodyEnd::lost) co_return false;
      if (end == BodyEnd::too_large) {
        res = too_large();
        co_return co_await answer(&req, res, true);
      }
      const bool whole = end == BodyEnd::whole;
      co_await run_handler(req, res, false, [&] { route.streamed->finish(req, res, *sink, whole, rc); });
      co_return co_await answer(&req, res, close || !whole);
    }

    if (reads_body) {
      const BodyEnd end = co_await read_body(framing, kMaxBodyBytes, [&](std::string_view piece) {
        req.body.append(piece);
        return true;
      });
      if (end == BodyEnd::lost) co_return false;
      if (end != BodyEnd::whole) {
        res = end == BodyEnd::too_large ? too_large() : bad_request();
        co_return co_await answer(&req, res, true);
      }
      // Refused here rather than read as {}: the caller sent something, and it is not usable.
      if (has_json_body(req) && !engine::json_depth_within(req.body)) {
        res = json_answer(Json{{"ok", false}, {"error", "Request body is nested too deeply."}}, 400);
        co_return co_await answer(&req, res, close);
      }
    }
    co_await run_handler(req, res, route.polling, [&] { route.handler(req, res, rc); });
    co_return co_await answer(&req, res, close);
  }

  // Reads the body `framing` delimits, handing its pieces to `receive`, up to `bound` bytes.
  template <typename Receive>
  asio::awaitable<BodyEnd> read_body(const BodyFraming& framing, std::size_t bound, Receive receive) {
    BodyDecoder decoder(framing);
    const auto body_deadline = Clock::now() + core_.limits().body_timeout;
    std::uint64_t received = 0;
    bool over = false;
    bool stopped = false;
    for (;;) {
      if (buffer_.size() > 0) {
        const std::string_view input(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        buffer_.consume(decoder.decode(input, [&](std::string_view piece) {
          received += piece.size();
          if (received > bound) return !(over = true);
          return !(stopped = !receive(piece));
        }));
      }
      if (over) co_return BodyEnd::too_large;
      if (stopped) co_return BodyEnd::stopped;
      if (decoder.failed()) co_return BodyEnd::broken;
      if (decoder.done()) co_return BodyEnd::whole;
      // Each wait for bytes has its own time-out, and the body as a whole one more.
      expire_at(std::min(body_deadline, Clock::now() + core_.limits().read_timeout));
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kTuple);
      if (ec) co_return BodyEnd::lost;
      buffer_.commit(n);
    }
  }

  // Runs a handler: polling routes here on the I/O thread, the rest on the handler pool while this
  // coroutine waits without holding the thread.
  asio::awaitable<void> run_handler(const HttpRequest& req, HttpResponse& res, bool here,
                                    const std::function<void()>& call) {
    if (here || inline_handlers_) {
      core_.run_guarded(req, res, call);
      co_return;
    }
    // The handler's own time-outs (those of its hosted calls) bound it.
    expire_at(Clock::time_point::max());
    const auto executor = co_await asio::this_coro::executor;
    FrameCore& core = core_;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&core, &req, &res, &call, executor](auto handler) {
      using Resume = decltype(handler);
      auto resume = std::make_shared<std::optional<Resume>>(std::move(handler));
      const auto wake = [resume, executor] { asio::post(executor, [resume]() mutable { std::move (**resume)(); }); };
      // The pool keeps the core (and so the I/O context) alive until the answer is posted back.
      const bool queued = core.pool().submit([&core, &req, &res, &call, wake, keep = core.shared_from_this()] {
        core.run_guarded(req, res, call);
        wake();
      });
      if (!queued) {
        res = json_answer(Json{{"ok", false}, {"error", "Service Unavailable"}}, 503);
        wake();
      }
        },
        asio::use_awaitable);
  }

  // Sends the answer; false when the connection ends (after it, or because it could not be sent).
  asio::awaitable<bool> answer(const HttpRequest* req, HttpResponse& res, bool close) {
    core_.finish(req, res, close);
    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    if (out.reason() == "<unknown-status>") out.reason("Unknown");
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    if (!bodiless) out.set(http::field::content_length, std::to_string(res.body.size()));
    // A HEAD request is answered with the head alone.
    if (!(req && req->method == "HEAD")) out.body() = std::move(res.body);
    expire_after(core_.limits().write_timeout);
    auto [ec, n] = co_await http::async_write(socket_, out, kTuple);
    // The serializer reports end_of_stream for an answer that ends the connection: it was sent.
    if (ec && ec != http::error::end_of_stream) co_return false;
    if (res.after_sent) {
      if (inline_handlers_ || !core_.pool().submit(res.after_sent)) res.after_sent();
    }
    if (!close) co_return true;
    co_await close_gracefully();
    co_return false;
  }

  // Closing a socket with unread input makes the kernel reset the connection, and a reset can
  // destroy the answer before the peer has read it (a refusal sent before the body was read). The
  // answer is ended with a FIN instead, and what the peer still sends is read and dropped until it
  // finishes or the drain time passes.
  asio::awaitable<void> close_gracefully() {
    beast::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    if (ignored) co_return;
    buffer_.clear();
    expire_after(core_.limits().closing_drain);
    std::array<char, kReadSize> scratch{};
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
    }
  }

  FrameCore& core_;
  Socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool finished_ = false;
  beast::flat_buffer buffer_;
  std::string remote_addr_;
  std::size_t max_requests_;
  bool inline_handlers_;
};

// Lets the process hold as many sockets as the system allows (a flood of local connections must
// not leave accept() failing), and sizes the connection cap below that with room to spare.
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

// Holds the core by reference: the I/O context that runs this loop belongs to the core.
asio::awaitable<void> accept_loop(FrameCore* core, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or memory for a moment: an idle connection gives way, then accept again.
      core->make_room();
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    core->make_room();
    auto connection = std::make_shared<Connection<tcp::socket>>(*core, std::move(socket), peer.address().to_string(),
                                                                core->limits().keep_alive_max_count, false);
    asio::co_spawn(acceptor.get_executor(), Connection<tcp::socket>::serve(std::move(connection)), asio::detached);
  }
}

}  // namespace

void FrameCore::make_room() {
  if (connections_.size() < max_connections_) return;
  // Descriptors are finite: the connection idle the longest gives way to the newest.
  ConnectionState* oldest = nullptr;
  for (ConnectionState* c : connections_) {
    if (c->idle_since && (!oldest || *c->idle_since < *oldest->idle_since)) oldest = c;
  }
  if (oldest) oldest->close();
}

bool FrameCore::bind(const std::string& host, int port) {
  max_connections_ = raise_descriptor_limit();
  beast::error_code ec;
  tcp::resolver resolver(io_);
  const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return false;
  tcp::acceptor acceptor(io_);
  const tcp::endpoint endpoint = *endpoints.begin();
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // A burst of new connections (many pollers at once) must not overflow a short accept queue.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  port_ = acceptor.local_endpoint(ec).port();
  acceptor_.emplace(std::move(acceptor));
  return !ec;
}

void FrameCore::run() {
  if (!acceptor_) return;
  asio::co_spawn(io_, accept_loop(this, *acceptor_), asio::detached);
  io_.run();
}

void FrameCore::stop() { io_.stop(); }

std::string FrameCore::serve_bytes(std::string_view input, int max_requests, const std::string& remote_addr) {
  using Local = asio::local::stream_protocol::socket;
  asio::io_context io(1);
  Local server_end(io);
  Local client_end(io);
  asio::local::connect_pair(server_end, client_end);
  auto connection = std::make_shared<Connection<Local>>(*this, std::move(server_end), remote_addr,
                                                        static_cast<std::size_t>(std::max(max_requests, 1)), true);
  asio::co_spawn(io, Connection<Local>::serve(std::move(connection)), asio::detached);
  std::string output;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client_end, asio::buffer(input.data(), input.size()), kTuple);
        beast::error_code ignored;
        client_end.shutdown(Local::shutdown_send, ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<char, kReadSize> chunk{};
        for (;;) {
          auto [ec, n] = co_await client_end.async_read_some(asio::buffer(chunk), kTuple);
          if (ec) co_return;
          output.append(chunk.data(), n);
        }
      },
      asio::detached);
  io.run();
  return output;
}

}  // namespace tolkaris::api
