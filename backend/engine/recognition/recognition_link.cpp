/*
 * Runs one TLS WebSocket from name look-up to close handshake as coroutines on a single executor.
 * open() comes first, because it creates the stream that sending, reading and the keep-alive loop
 * use; when it fails it marks the link closed, so later calls return at once. Plain flags record
 * who is writing and how far closing has got, and waits_.wake() lets waiting coroutines look at
 * them again. close() stops the writers before it starts the handshake, while abort() cuts the
 * connection without waiting.
 */
#include "engine/recognition/recognition_link.h"

#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "engine/support/tls.h"

namespace tolkaris::engine {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using runtime::kTuple;

namespace {

// The most of a message read in one step; a message is gathered from such pieces.
constexpr std::size_t kReadPiece = 64 * 1024;

std::string millis_text(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// With an idle limit, Beast pings a quiet peer after half of it: at 10000 ms the ping goes out
// after 5 s and the connection times out at 10 s. Without one, pings are off and silence never
// ends the connection.
websocket::stream_base::timeout stream_timeouts(std::chrono::milliseconds handshake,
                                                std::optional<std::chrono::milliseconds> idle) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake;
  t.idle_timeout = idle ? beast::websocket::stream_base::duration(*idle) : websocket::stream_base::none();
  t.keep_alive_pings = idle.has_value();
  return t;
}

}  // namespace

struct RecognitionLink::Stream {
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  explicit Stream(const asio::any_io_executor& ex)
      : tls(ssl_context()), ws(ex, tls), resolver(ex), keepalive_timer(ex) {}
  ssl::context tls;  // declared before the stream, which refers to it
  Ws ws;
  tcp::resolver resolver;
  asio::steady_timer keepalive_timer;
};

RecognitionLink::RecognitionLink(runtime::Waits& waits) : waits_(waits) {}

RecognitionLink::~RecognitionLink() = default;

// Closing the lowest layer makes pending reads and writes complete with an error. The stream
// object itself stays, since the coroutines resuming from those operations still use it.
void RecognitionLink::close_socket() {
  if (!stream_) return;
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream_->ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream_->ws).close();
}

void RecognitionLink::abort() {
  aborted_ = true;
  if (!stream_) return;
  stream_->keepalive_timer.cancel();
  // While opening, the pending step is only cancelled; open() then sees the error or aborted_ and
  // closes the socket itself.
  if (opening_) {
    stream_->resolver.cancel();
    beast::get_lowest_layer(stream_->ws).cancel();
  } else {
    close_socket();
  }
  waits_.wake();
}

asio::awaitable<RecognitionLink::Opening> RecognitionLink::open(const RecognitionAddress& address, std::string target,
                                                                std::string token, Options options) {
  if (stream_) throw std::logic_error("a recognition link opens once");
  const auto executor = waits_.executor();
  stream_ = std::make_unique<Stream>(executor);
  opening_ = true;
  Opening out;
  std::string& error = out.error;
  auto& ws = stream_->ws;
  auto& tcp_layer = beast::get_lowest_layer(ws);
  const auto timeout = options.phase_timeout;

  // A server name is sent for names only; an address literal is not a valid server name.
  if (!address.host_is_ip && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), address.host.c_str())) {
    error = "TLS: cannot set the server name";
  }
  ws.next_layer().set_verify_callback(ssl::host_name_verification(address.host));

  // Every phase runs only if nothing has failed or been aborted so far, so all failures fall
  // through to the one clean-up below.
  if (error.empty() && !aborted_) {
    // The resolve has no time-out of its own, so a timer cancels it.
    asio::steady_timer resolve_guard(executor, timeout);
    // The weak pointer keeps the timer from prolonging the link's life. A cancelled timer arrives
    // with an error code and leaves the resolver alone.
    resolve_guard.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!ec && self && self->stream_) self->stream_->resolver.cancel();
    });
    auto [rec, results] = co_await stream_->resolver.async_resolve(address.host, address.port, kTuple);
    resolve_guard.cancel();
    if (rec) {
      error = rec.message();
    } else if (!aborted_) {
      // One deadline covers the whole list of resolved endpoints, not each attempt.
      tcp_layer.expires_after(timeout);
      auto [cec, endpoint] = co_await tcp_layer.async_connect(results, kTuple);
      if (cec) error = cec.message();
    }
  }
  if (error.empty() && !aborted_) {
    // The deadline is a fixed point in time, so it is set anew: after a connect of 7 s out of 10
    // s, the TLS handshake would otherwise have 3 s left.
    tcp_layer.expires_after(timeout);
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (hec) error = hec.message();
  }
  if (error.empty() && !aborted_) {
    // From here the WebSocket stream keeps its own timers; a TCP deadline left running would later
    // break the open connection.
    tcp_layer.expires_never();
    ws.set_option(stream_timeouts(timeout, std::nullopt));
    // Messages are bounded by read() (MAX_MESSAGE_BYTES), which names the cause.
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator([token = std::move(token)](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
      req.set(beast::http::field::user_agent, "tolkaris-api-brain");
    }));
    websocket::response_type response;
    auto [wec] = co_await ws.async_handshake(response, address.authority(), target, kTuple);
    // Only here has the server answered with a status to report, so http_status stays 0 for every
    // other failure.
    if (wec == websocket::error::upgrade_declined) {
      out.http_status = response.result_int();
      error = "server rejected WebSocket connection: HTTP " + std::to_string(response.result_int());
    } else if (wec) {
      error = wec.message();
    }
  }
  opening_ = false;
  // An abort between two phases leaves no error behind; without this text the result would count
  // as open.
  if (error.empty() && aborted_) error = "recognition connection cut off while opening";
  if (!error.empty()) {
    close_socket();
    // The stream's handshake timer would otherwise hold the executor until it expires.
    stream_.reset();
    closing_ = closed_ = true;
    waits_.wake();
    co_return out;
  }
  // Kept for read(), which names the limit in its cause.
  silence_timeout_ = options.silence_timeout;
  // A connection that goes quiet is found by a ping it does not answer.
  if (silence_timeout_) ws.set_option(stream_timeouts(CLOSE_TIMEOUT, silence_timeout_));
  co_return out;
}

// Beast allows one write at a time, and writing_ serves as the lock. The data is not copied, so
// the caller's memory must stay valid until the send completes.
asio::awaitable<bool> RecognitionLink::send(const void* data, std::size_t bytes, bool text) {
  co_await waits_.wait_until([&] { return !writing_ || closing_; }, [] { return true; });
  if (writing_ || closing_ || !stream_) co_return false;
  writing_ = true;
  // Set only once the lock is held, so that the mode belongs to this message and not to another
  // sender's.
  stream_->ws.text(text);
  auto [ec, n] = co_await stream_->ws.async_write(asio::buffer(data, bytes), kTuple);
  writing_ = false;
  waits_.wake();
  co_return !ec;
}

asio::awaitable<bool> RecognitionLink::send_samples(std::span<const std::int16_t> samples) {
  co_return co_await send(samples.data(), samples.size_bytes(), false);
}

asio::awaitable<bool> RecognitionLink::send_text(std::string_view text) {
  co_return co_await send(text.data(), text.size(), true);
}

asio::awaitable<void> RecognitionLink::keep_alive(std::chrono::milliseconds interval, std::string message) {
  if (!stream_ || closing_) co_return;
  keeping_alive_ = true;
  auto due = runtime::Clock::now();
  while (!closing_) {
    // Counted from the previous due time, so slow sends do not add up: with 5 s the messages fall
    // due at 5, 10 and 15 s.
    due += interval;
    stream_->keepalive_timer.expires_at(due);
    co_await stream_->keepalive_timer.async_wait(kTuple);
    // close() cancels the timer and is noticed through closing_; after abort() that flag may still
    // be false, and the failing send ends the loop.
    if (closing_ || !co_await send_text(message)) break;
  }
  keeping_alive_ = false;
  waits_.wake();
}

asio::awaitable<RecognitionLink::Reading> RecognitionLink::read() {
  Reading out;
  if (!stream_ || closing_) {
    out.cause = "recognition connection closed";
    co_return out;
  }
  auto& ws = stream_->ws;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Read in pieces and counted here: a limit inside the stream would fail the connection with a
  // teardown error that hides why.
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read_some(buffer, kReadPiece, kTuple);
    if (read_ec) {
      ec = read_ec;
      break;
    }
    // Checked after each piece, so the buffer exceeds the limit by at most one piece of 64 KiB.
    // The socket is left open here; ending the connection is up to the caller.
    if (buffer.size() > MAX_MESSAGE_BYTES) {
      out.cause = "recognition message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
      co_return out;
    }
    if (ws.is_message_done()) break;
  }
  if (!ec) {
    out.text = beast::buffers_to_string(buffer.data());
    co_return out;
  }
  if (ec == websocket::error::closed) {
    const auto reason = ws.reason();
    // A close frame without a code counts as normal too. Code 1011 with reason "x" is a failure
    // and reads "closed with code 1011: x".
    out.normal_end = reason.code == websocket::close_code::normal || reason.code == websocket::close_code::going_away ||
                     reason.code == websocket::close_code::none;
    if (out.normal_end) {
      out.cause = "recognition connection closed normally";
    } else {
      out.cause = "recognition connection closed with code " + std::to_string(reason.code) +
                  (reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str()));
    }
  } else if (ec == beast::error::timeout && silence_timeout_) {
    out.cause = "recognition connection silent for " + millis_text(*silence_timeout_) + " ms";
  } else {
    out.cause = "recognition connection lost: " + ec.message();
  }
  co_return out;
}

asio::awaitable<void> RecognitionLink::close() {
  if (closing_) {
    co_await waits_.wait_until([&] { return closed_; }, [] { return true; });
    co_return;
  }
  // Set before the first wait, so that new sends are refused and waiting ones give up.
  closing_ = true;
  if (!stream_) {
    closed_ = true;
    co_return;
  }
  stream_->keepalive_timer.cancel();
  waits_.wake();
  const auto deadline = runtime::Clock::now() + CLOSE_TIMEOUT;
  auto writers_done = [&] { return !writing_ && !keeping_alive_; };
  if (!co_await waits_.wait_until(
          writers_done, [] { return true; }, deadline)) {
    // A write the peer does not take (it stopped reading) would hold the writer forever.
    close_socket();
    // No deadline is needed now: the cut socket fails the pending write. The wait remains because
    // those coroutines must be finished with the stream before it goes on to close.
    co_await waits_.wait_until(writers_done, [] { return true; });
  }
  auto& ws = stream_->ws;
  // Skipped when the peer has already closed or the connection has broken, as no handshake is
  // possible then.
  if (ws.is_open()) {
    // The stream's own close timer follows the handshake time-out; it must not outlive the bound.
    ws.set_option(stream_timeouts(CLOSE_TIMEOUT, std::nullopt));
    asio::steady_timer guard(waits_.executor(), CLOSE_TIMEOUT);
    guard.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->close_socket();
    });
    // The result is ignored because the socket is closed next either way.
    co_await ws.async_close(websocket::close_code::normal, kTuple);
    guard.cancel();
  }
  close_socket();
  // Set last, so a second close() returns only after the socket is gone.
  closed_ = true;
  waits_.wake();
}

}  // namespace tolkaris::engine
