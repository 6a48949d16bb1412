/*
 * Serves speech recognition over TLS WebSockets on one I/O thread and keeps connection records
 * that other threads can copy or wait on. An accepted socket gets its own coroutine, which does
 * the TLS handshake, reads the request, applies an injected fault if one is due, checks path,
 * token and query, and then upgrades. After that the connection either plays a script timed by the
 * audio received, or hands its audio to a worker whose answers come back through an outbox. One
 * mutex guards the records, scripts and worker lists shared with callers. Stopping ends the
 * workers before the I/O context is destroyed.
 */
#include "recognition/recognition_server.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/text.h"
#include "recognition/listen_worker.h"
#include "recognition/recognition_tokens.h"
#include "recognition/speech_follower.h"

namespace localcloud {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes co_await return the error code as the first part of a tuple instead of throwing, so a
// dropped client is handled as a plain value.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Decodes form-style escapes: "a%20b" and "a+b" both give "a b". A percent sign without two hex
// digits after it, as in "5%" or "%zz", is copied unchanged instead of being rejected.
std::string url_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const auto eq = part.find('=');
    if (!part.empty()) {
      // A name without "=" gets an empty value, and a second "=" stays in the value: "a=b=c" gives
      // "a" and "b=c". Splitting comes before decoding, so an escaped "&" or "=" does not separate
      // anything.
      out.emplace_back(url_decode(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<int> positive_int(const std::string& s) {
  // At most seven digits keep the number within an int, so std::stoi cannot throw for its range.
  // Signs, spaces and the empty string are refused here, and zero is refused below.
  if (s.empty() || s.size() > 7 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
  const int v = std::stoi(s);
  return v > 0 ? std::optional<int>(v) : std::nullopt;
}

nlohmann::json error_body(const std::string& code, const std::string& message) {
  return {{"err_code", code}, {"err_msg", message}};
}

}  // namespace

// The first match wins when a name is repeated. A missing parameter and an empty one both give an
// empty string, which the query check in serve treats alike.
std::string RecognitionConnection::query_value(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

std::string RecognitionConnection::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_lower(k) == ascii_lower(name)) return v;
  }
  return {};
}

struct RecognitionServer::Impl {
  explicit Impl(CloudState& s) : state(s) {}

  CloudState& state;
  // These four exist between start and stop; a non-null ioc is what marks the server as running.
  std::unique_ptr<net::io_context> ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;

  // Guards the members below it, including the contents of the records. It is mutable because the
  // const readers must lock it too.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Shared with the connection's coroutine, so clearing the list does not pull a record away from
  // a connection that is still updating it.
  std::deque<std::shared_ptr<RecognitionConnection>> records;
  RecognitionScript script = default_recognition_script();
  std::deque<RecognitionScript> queued;
  std::chrono::steady_clock::time_point away_until{};
  // Workers of the connections that listen, and ended ones whose threads are not joined yet. A
  // stopping server ends them all before its I/O context goes, so none posts into it afterwards.
  std::vector<ListenWorker*> workers;
  std::vector<std::unique_ptr<ListenWorker>> retired;
  bool stopping = false;

  template <typename Fn>
  void update(const std::shared_ptr<RecognitionConnection>& rec, Fn&& fn) {
    {
      // The callback runs with the mutex held, so it must not take the mutex again or wait for
      // anything. Waiters are notified after the unlock and can then take the lock straight away.
      std::lock_guard lock(mutex);
      fn(*rec);
    }
    changed.notify_all();
  }

  // A read that ended the connection: a close the client started is recorded with its code.
  void record_read_end(const std::shared_ptr<RecognitionConnection>& rec, beast::error_code ec, bool server_closing,
                       int close_code) {
    // Other errors, such as a reset or a cut TLS stream, are no close handshake and leave the
    // close fields untouched.
    if (ec != websocket::error::closed) return;
    update(rec, [&](RecognitionConnection& r) {
      r.client_closed = !server_closing;
      if (!server_closing) r.close_code = close_code;
    });
  }
  // One binary message of audio; returns the connection's audio in seconds so far.
  double record_audio(const std::shared_ptr<RecognitionConnection>& rec, std::size_t size, std::size_t& total_bytes,
                      int bytes_per_second) {
    total_bytes += size;
    // The audio clock follows the bytes received and not the wall clock: at 16000 Hz mono, 32000
    // bytes a second, a 3200-byte message moves it by 0.1 s. A client that sends faster than real
    // time therefore makes steps due sooner.
    const double audio_s = static_cast<double>(total_bytes) / bytes_per_second;
    update(rec, [&](RecognitionConnection& r) {
      r.binary_sizes.push_back(size);
      r.audio_seconds = audio_s;
    });
    return audio_s;
  }

  net::awaitable<void> listen();
  net::awaitable<void> serve(tcp::socket socket);
  net::awaitable<void> refuse(TlsStream& tls, const http::request<http::string_body>& req,
                              const std::shared_ptr<RecognitionConnection>& rec, http::status status,
                              const nlohmann::json& body);
  net::awaitable<void> run_websocket(websocket::stream<TlsStream>& ws,
                                     const std::shared_ptr<RecognitionConnection>& rec, int rate, int channels);
  net::awaitable<void> run_listening(websocket::stream<TlsStream>& ws,
                                     const std::shared_ptr<RecognitionConnection>& rec, const ListenOptions& options);
  void retire(std::unique_ptr<ListenWorker> worker);
  void stop_workers();
};

net::awaitable<void> RecognitionServer::Impl::listen() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    // The loop ends when the acceptor is cancelled or closed; other accept errors concern a single
    // connection attempt and are skipped.
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    bool away = false;
    {
      std::lock_guard lock(mutex);
      away = std::chrono::steady_clock::now() < away_until;
      if (away) {
        // No serve coroutine will run for this socket, so its record is marked as ended right
        // here.
        auto rec = std::make_shared<RecognitionConnection>();
        rec->turned_away = true;
        rec->ended = true;
        records.push_back(std::move(rec));
      }
    }
    if (away) {
      changed.notify_all();
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Running the connection as a separate coroutine lets the accept loop go on while this client
    // is still in its handshake.
    net::co_spawn(acceptor->get_executor(), serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> RecognitionServer::Impl::refuse(TlsStream& tls, const http::request<http::string_body>& req,
                                                     const std::shared_ptr<RecognitionConnection>& rec,
                                                     http::status status, const nlohmann::json& body) {
  // The status is recorded before the response goes out, so a client that has seen the refusal
  // will also find it in the record.
  update(rec, [&](RecognitionConnection& r) { r.http_status = static_cast<int>(status); });
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = body.dump();
  res.prepare_payload();
  // One deadline of 5 s covers both the response and the TLS shutdown, so a client that stops
  // reading cannot hold the coroutine. Errors from either are dropped, as the connection ends
  // anyway.
  beast::get_lowest_layer(tls).expires_after(5s);
  co_await http::async_write(tls, res, kTuple);
  co_await tls.async_shutdown(kTuple);
}

net::awaitable<void> RecognitionServer::Impl::serve(tcp::socket socket) {
  TlsStream tls(beast::tcp_stream(std::move(socket)), *this->tls);
  // This deadline spans the handshake and the reading of the request together. A client that fails
  // in either leaves no record, because the record is made afterwards.
  beast::get_lowest_layer(tls).expires_after(10s);
  auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
  if (hs_ec) co_return;

  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [read_ec, read_n] = co_await http::async_read(tls, buffer, req, kTuple);
  if (read_ec) co_return;

  auto rec = std::make_shared<RecognitionConnection>();
  const std::string target(req.target());
  rec->target = target;
  const auto qpos = target.find('?');
  rec->path = target.substr(0, qpos);
  if (qpos != std::string::npos) rec->query = parse_query(std::string_view(target).substr(qpos + 1));
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::string value(field.value());
    // Only the recorded copy is masked, while the token check below reads the request itself. An
    // empty header stays empty, so a record still shows whether a credential was sent.
    if (ascii_lower(name) == "authorization") value = value.empty() ? "" : "Bearer <redacted>";
    rec->headers.emplace_back(std::move(name), std::move(value));
  }
  {
    std::lock_guard lock(mutex);
    records.push_back(rec);
  }
  changed.notify_all();
  // Marks the connection over however this coroutine ends, also when the server stops under it.
  struct EndMark {
    Impl* impl;
    std::shared_ptr<RecognitionConnection> rec;
    ~EndMark() {
      impl->update(rec, [](RecognitionConnection& r) { r.ended = true; });
    }
  } end_mark{this, rec};

  // Faults come before the checks of upgrade, path, token and query, so they also hit requests
  // that would have been refused. A fault with just a delay holds the request back and then lets
  // it go through the normal checks.
  if (auto fault = state.faults().take("recognition.connect")) {
    if (fault->delay.count() > 0) {
      net::steady_timer timer(co_await net::this_coro::executor, fault->delay);
      co_await timer.async_wait(kTuple);
    }
    if (fault->body == FaultBody::stall) {
      // Holds the connection without answering until the client gives up.
      beast::get_lowest_layer(tls).expires_never();
      char byte = 0;
      co_await tls.async_read_some(net::buffer(&byte, 1), kTuple);
      co_return;
    }
    if (fault->status != 0 || fault->body != FaultBody::normal) {
      // A fault that asks for an abnormal body without naming a status is answered with 401.
      const int status = fault->status != 0 ? fault->status : 401;
      const auto body = error_body("FAULT", fault->error.empty() ? std::string("Injected failure") : fault->error);
      co_await refuse(tls, req, rec, static_cast<http::status>(status), body);
      co_return;
    }
  }

  if (!websocket::is_upgrade(req)) {
    const auto body = error_body("BAD_REQUEST", "WebSocket upgrade expected");
    co_await refuse(tls, req, rec, http::status::bad_request, body);
    co_return;
  }
  if (rec->path != "/v1/listen") {
    const auto body = error_body("NOT_FOUND", "Unknown path");
    co_await refuse(tls, req, rec, http::status::not_found, body);
    co_return;
  }
  if (!recognition_token_valid(state, bearer_of(req[http::field::authorization]))) {
    const auto body = error_body("INVALID_AUTH", "Invalid credentials. Could not authenticate the token.");
    co_await refuse(tls, req, rec, http::status::unauthorized, body);
    co_return;
  }
  const auto rate = positive_int(rec->query_value("sample_rate"));
  const auto channels = positive_int(rec->query_value("channels"));
  // The query is judged after the token, so a request that is wrong in both ways gets 401 and not
  // 400.
  if (rec->query_value("encoding") != "linear16" || !rate || !channels || rec->query_value("model").empty()) {
    const auto body = error_body("INVALID_QUERY", "model, encoding=linear16, sample_rate and channels are required");
    co_await refuse(tls, req, rec, http::status::bad_request, body);
    co_return;
  }

  websocket::stream<TlsStream> ws(std::move(tls));
  // The WebSocket layer has its own timers, so the deadline of the TCP layer is switched off; left
  // on, it would cut a healthy connection. The options below must be set before the accept.
  // Without an idle timeout or keep-alive pings, a client may stay quiet as long as it likes.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = 5s;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  auto [accept_ec] = co_await ws.async_accept(req, kTuple);
  if (accept_ec) co_return;
  update(rec, [](RecognitionConnection& r) { r.http_status = 101; });
  co_await run_websocket(ws, rec, *rate, *channels);
}

net::awaitable<void> RecognitionServer::Impl::run_websocket(websocket::stream<TlsStream>& ws,
                                                            const std::shared_ptr<RecognitionConnection>& rec, int rate,
                                                            int channels) {
  // Two bytes per 16-bit sample: 16000 Hz with 2 channels gives 64000 bytes a second.
  const int bytes_per_second = rate * channels * 2;
  RecognitionScript script;
  {
    std::lock_guard lock(mutex);
    // A queued script serves one connection and is taken after the upgrade, so refused requests do
    // not use one up. The standing script is copied, which lets set_script change it without
    // touching connections already playing.
    if (queued.empty()) {
      script = this->script;
    } else {
      script = std::move(queued.front());
      queued.pop_front();
    }
  }
  if (script.listen) {
    co_await run_listening(ws, rec, ListenOptions::from_query(rec->query, rate, channels));
    co_return;
  }
  std::optional<SpeechFollower> follower;
  if (!script.follow_speech.empty()) follower.emplace(script.follow_speech, rate, channels);
  const auto opened = std::chrono::steady_clock::now();
  int cycle = 0;
  std::vector<ScriptStep> steps = script_cycle(script, cycle);
  std::size_t next = 0;
  std::size_t total_bytes = 0;
  bool closing = false;
  bool silent = false;

  // Performs every step that the audio heard so far has made due.
  auto perform_due = [&](double audio_s) -> net::awaitable<void> {
    while (!closing && !silent) {
      if (next >= steps.size()) {
        // Without the test for an empty list, a repeating script that has no steps would spin here
        // forever, since a new cycle would never bring a step to wait for.
        if (script.repeat_every_s <= 0.0 || script.steps.empty()) co_return;
        steps = script_cycle(script, ++cycle);
        next = 0;
      }
      const ScriptStep& step = steps[next];
      if (step.after_audio_s > audio_s) co_return;
      // Moving on before the action is performed means a step is not repeated, even when its write
      // fails.
      ++next;
      update(rec, [](RecognitionConnection& r) { ++r.steps_sent; });
      if (step.away_for_s > 0.0) {
        std::lock_guard lock(mutex);
        // The absence is set before the action, so a client that reconnects as soon as it sees the
        // close already finds the service away.
        away_until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(step.away_for_s));
      }
      switch (step.action) {
        case StepAction::send_json:
        case StepAction::send_text: {
          // The text lives in the coroutine frame until the write completes, because net::buffer
          // merely points at it. The send time is taken before the write, so a client's receive
          // time can be compared with it.
          const std::string text = step.action == StepAction::send_json ? step.message.dump() : step.text;
          ws.text(true);
          const auto sent_at = std::chrono::steady_clock::now();
          update(rec, [&](RecognitionConnection& r) { r.steps_sent_at.push_back(sent_at); });
          auto [ec, n] = co_await ws.async_write(net::buffer(text), kTuple);
          if (ec) closing = true;
          break;
        }
        case StepAction::close_error:
        case StepAction::close_normal: {
          const auto code = step.action == StepAction::close_normal
                                ? websocket::close_code::normal
                                : static_cast<websocket::close_code>(step.close_code);
          // Set before the close handshake starts, so that the read loop, on seeing the connection
          // closed, does not record it as the client's doing.
          closing = true;
          co_await ws.async_close(websocket::close_reason(code, step.text), kTuple);
          break;
        }
        case StepAction::go_silent:
          silent = true;
          break;
        case StepAction::reset: {
          closing = true;
          auto& socket = beast::get_lowest_layer(ws).socket();
          boost::system::error_code ignored;
          // A zero linger turns the close into a reset.
          socket.set_option(net::socket_base::linger(true, 0), ignored);
          socket.close(ignored);
          break;
        }
      }
    }
  };

  // Plays the steps due at zero before the first read; a script can thus close or fall silent
  // without having received audio.
  co_await perform_due(0.0);
  while (!silent) {
    beast::flat_buffer message;
    auto [ec, n] = co_await ws.async_read(message, kTuple);
    if (ec) {
      record_read_end(rec, ec, closing, ws.reason().code);
      co_return;
    }
    if (ws.got_binary()) {
      const double audio_s = record_audio(rec, n, total_bytes, bytes_per_second);
      if (follower) {
        const auto* bytes = static_cast<const unsigned char*>(message.data().data());
        for (const auto& result : follower->feed(bytes, message.size())) {
          const std::string text = result.dump();
          ws.text(true);
          const auto sent_at = std::chrono::steady_clock::now();
          update(rec, [&](RecognitionConnection& r) {
            ++r.steps_sent;
            r.steps_sent_at.push_back(sent_at);
          });
          auto [write_ec, written] = co_await ws.async_write(net::buffer(text), kTuple);
          if (write_ec) closing = true;
        }
      } else {
        co_await perform_due(audio_s);
      }
    } else {
      const std::string text = beast::buffers_to_string(message.data());
      // Exceptions are off, so text that is not JSON parses to a discarded value, gets an empty
      // type and is recorded without further effect.
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      const std::string type = parsed.is_object() ? parsed.value("type", "") : "";
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
      update(rec, [&](RecognitionConnection& r) {
        r.text_messages.push_back(text);
        if (type == "KeepAlive") r.keepalive_at_s.push_back(at);
      });
      if (type == "CloseStream" && !closing) {
        closing = true;
        co_await ws.async_close(websocket::close_code::normal, kTuple);
      }
    }
  }
  // Silent: neither read nor answer until the server stops.
  net::steady_timer forever(co_await net::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(kTuple);
}

namespace {

// Deliveries of one listening connection's worker, waiting for its writer on the I/O thread.
struct Outbox {
  explicit Outbox(const net::any_io_executor& executor)
      : wake(executor, std::chrono::steady_clock::time_point::max()),
        writer_ended(executor, std::chrono::steady_clock::time_point::max()) {}
  std::deque<ListenDelivery> queue;
  net::steady_timer wake;          // cancelled when there is something to write or the reader ended
  net::steady_timer writer_ended;  // cancelled when the writer has ended
  bool reader_ended = false;
  bool writer_done = false;
  bool server_closing = false;  // the writer started the close handshake
};

// Waits on `timer` until `done` holds; everything runs on the I/O thread, so a cancel cannot slip
// between the test and the wait.
template <typename Pred>
net::awaitable<void> wait_until(net::steady_timer& timer, Pred done) {
  while (!done()) {
    // A timer at the maximum time does not expire by itself, so the wait ends through a cancel.
    // The condition is then tested again, because a cancel says that something changed but not
    // what.
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(kTuple);
  }
}

}  // namespace

net::awaitable<void> RecognitionServer::Impl::run_listening(websocket::stream<TlsStream>& ws,
                                                            const std::shared_ptr<RecognitionConnection>& rec,
                                                            const ListenOptions& options) {
  const auto executor = co_await net::this_coro::executor;
  auto outbox = std::make_shared<Outbox>(executor);
  // The callback does nothing but post to the connection's executor, so the queue and its timers
  // are touched on the I/O thread alone and need no lock. The shared pointer keeps the outbox
  // alive for deliveries still on their way when the connection ends.
  auto worker = std::make_unique<ListenWorker>(options, [executor, outbox](ListenDelivery delivery) {
    net::post(executor, [outbox, delivery = std::move(delivery)]() mutable {
      outbox->queue.push_back(std::move(delivery));
      outbox->wake.cancel();
    });
  });
  {
    std::lock_guard lock(mutex);
    // The flag is tested and the worker registered under one lock: a stopping server either finds
    // the worker in the list or is noticed here. In the second case the worker goes to the retired
    // list, where the server's last sweep picks it up.
    if (stopping) {
      worker->stop();
      retired.push_back(std::move(worker));
      co_return;
    }
    workers.push_back(worker.get());
  }

  // The writer: the only coroutine that writes to or closes the socket.
  auto writer = [this, &ws, rec, outbox]() -> net::awaitable<void> {
    for (;;) {
      co_await wait_until(outbox->wake, [&] { return !outbox->queue.empty() || outbox->reader_ended; });
      // Once the reader has ended the socket is finished, so deliveries still queued are dropped.
      if (outbox->reader_ended) co_return;
      ListenDelivery delivery = std::move(outbox->queue.front());
      outbox->queue.pop_front();
      for (const auto& message : delivery.messages) {
        const std::string text = message.dump();
        ws.text(true);
        const auto sent_at = std::chrono::steady_clock::now();
        update(rec, [&](RecognitionConnection& r) {
          ++r.steps_sent;
          r.steps_sent_at.push_back(sent_at);
        });
        auto [ec, n] = co_await ws.async_write(net::buffer(text), kTuple);
        // The reader may have ended while the write was suspended, so this is tested again before
        // the next message.
        if (ec || outbox->reader_ended) co_return;
      }
      if (delivery.end) {
        // Set before the handshake begins, because the reader can see the close while async_close
        // is still suspended and would otherwise credit it to the client.
        outbox->server_closing = true;
        // A close reason has room for 123 bytes.
        const websocket::close_reason reason =
            delivery.error.empty()
                ? websocket::close_reason(websocket::close_code::normal)
                : websocket::close_reason(websocket::close_code::internal_error, delivery.error.substr(0, 120));
        co_await ws.async_close(reason, kTuple);
        co_return;
      }
    }
  };
  // The completion handler runs whether the writer returns or throws, so the wait at the end of
  // this method is released in both cases.
  net::co_spawn(executor, writer(), [outbox](std::exception_ptr) {
    outbox->writer_done = true;
    outbox->writer_ended.cancel();
  });

  const int bytes_per_second = options.sample_rate * options.channels * 2;
  std::size_t total_bytes = 0;
  const auto opened = std::chrono::steady_clock::now();
  for (;;) {
    beast::flat_buffer message;
    auto [ec, n] = co_await ws.async_read(message, kTuple);
    if (ec) {
      record_read_end(rec, ec, outbox->server_closing, ws.reason().code);
      break;
    }
    if (ws.got_binary()) {
      record_audio(rec, n, total_bytes, bytes_per_second);
      worker->push_audio(message.data().data(), message.size());
      continue;
    }
    const std::string text = beast::buffers_to_string(message.data());
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    const std::string type = parsed.is_object() ? parsed.value("type", "") : "";
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    update(rec, [&](RecognitionConnection& r) {
      r.text_messages.push_back(text);
      if (type == "KeepAlive") r.keepalive_at_s.push_back(at);
    });
    // Neither message is answered here. Results come back through the outbox, and the socket is
    // closed by the writer once a delivery carries the end mark; until then this loop keeps
    // reading.
    if (type == "Finalize") worker->finalize();
    if (type == "CloseStream") worker->close_stream();
  }

  {
    std::lock_guard lock(mutex);
    // The raw pointer must leave the list before the worker is handed over. Retiring may destroy
    // the worker, and a stopping server would then call stop through a dangling pointer.
    std::erase(workers, worker.get());
  }
  worker->stop();
  retire(std::move(worker));
  outbox->reader_ended = true;
  outbox->wake.cancel();
  // The writer uses the socket and the lambda's captures, which live in this frame or its
  // caller's, so the frame must not go before the writer has ended.
  co_await wait_until(outbox->writer_ended, [&] { return outbox->writer_done; });
}

void RecognitionServer::Impl::retire(std::unique_ptr<ListenWorker> worker) {
  // Declared outside the locked block so that finished workers are destroyed, and their threads
  // joined, after the mutex is released.
  std::vector<std::unique_ptr<ListenWorker>> finished;
  {
    std::lock_guard lock(mutex);
    retired.push_back(std::move(worker));
    // Threads that have ended are joined here at once; the rest when they end or the server stops.
    for (auto it = retired.begin(); it != retired.end();) {
      if ((*it)->finished()) {
        finished.push_back(std::move(*it));
        it = retired.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RecognitionServer::Impl::stop_workers() {
  std::vector<std::unique_ptr<ListenWorker>> ended;
  {
    std::lock_guard lock(mutex);
    // Set under the same lock that guards registration, so a connection that starts listening from
    // now on retires its worker instead of adding it to the list.
    stopping = true;
    for (auto* w : workers) w->stop();
    // The connections' coroutines own these and join them as the I/O context is destroyed.
    workers.clear();
    ended = std::move(retired);
    retired.clear();
  }
  // Joined outside the lock: a worker may be loading its model for a moment more.
  ended.clear();
}

RecognitionServer::RecognitionServer(CloudState& state, const TestPki& pki, Options options)
    : pki_(pki), options_(std::move(options)), impl_(std::make_unique<Impl>(state)) {}

RecognitionServer::~RecognitionServer() { stop(); }

void RecognitionServer::start() {
  // A second start on a running server does nothing. After a stop the context is null again, so
  // the server can be started anew.
  if (impl_->ioc) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  impl_->ioc = std::make_unique<net::io_context>(1);
  impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(pki_.server_cert.string());
  impl_->tls->use_private_key_file(pki_.server_key.string(), ssl::context::pem);
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->ioc);
  const tcp::endpoint endpoint(net::ip::make_address(options_.host), static_cast<unsigned short>(options_.port));
  boost::system::error_code ec;
  impl_->acceptor->open(endpoint.protocol(), ec);
  // Lets a restarted server bind its port while old connections linger in TIME_WAIT. The chain of
  // tests keeps the first error, which is the one reported below.
  if (!ec) impl_->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(endpoint, ec);
  if (!ec) impl_->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    // Clearing the context leaves the server in its stopped state, so stop has nothing to do and
    // start can be tried again.
    impl_->acceptor.reset();
    impl_->ioc.reset();
    throw std::runtime_error("localcloud: cannot bind recognition " + options_.host + ":" +
                             std::to_string(options_.port) + ": " + ec.message());
  }
  // Read back from the socket because port 0 in the options lets the system choose one.
  port_ = impl_->acceptor->local_endpoint().port();
  net::co_spawn(*impl_->ioc, impl_->listen(), net::detached);
  // The raw pointer stays valid for the thread's life, since stop joins the thread before it
  // destroys the context.
  impl_->thread = std::thread([ioc = impl_->ioc.get()] { ioc->run(); });
}

void RecognitionServer::stop() {
  if (!impl_->ioc) return;
  impl_->stop_workers();
  // Makes run return without waiting for open connections. After the join no coroutine is running,
  // and the remaining steps have the I/O objects to themselves.
  impl_->ioc->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // A connection that ended while the server was stopping may have retired its worker after the
  // first sweep; a worker's delivery holds I/O objects of the context, so it must go first.
  impl_->stop_workers();
  impl_->acceptor.reset();
  // Destroying the context ends every connection still open (their coroutines are destroyed).
  impl_->ioc.reset();
  impl_->tls.reset();
}

std::string RecognitionServer::url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/v1/listen"; }

void RecognitionServer::set_script(RecognitionScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

// Scripts are appended, so those from earlier calls are played first; when the queue is empty,
// connections fall back to the standing script.
void RecognitionServer::queue_scripts(std::vector<RecognitionScript> scripts) {
  std::lock_guard lock(impl_->mutex);
  for (auto& s : scripts) impl_->queued.push_back(std::move(s));
}

// Affects new connections only, and open ones carry on. A later call replaces the time set
// earlier, so a duration of zero ends the absence at once.
void RecognitionServer::stay_away_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(impl_->mutex);
  impl_->away_until = std::chrono::steady_clock::now() + duration;
}

std::vector<RecognitionConnection> RecognitionServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecognitionConnection> out;
  // Copies the records themselves and not the pointers, so the caller gets a fixed picture that
  // running connections no longer change.
  for (const auto& r : impl_->records) out.push_back(*r);
  return out;
}

void RecognitionServer::clear_connections() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

// The predicate is tested at once, after each notification and a last time at the timeout, on a
// fresh copy of the records. It runs with the mutex held, so calling connections or another
// locking method from inside it would deadlock. The result is false if the time runs out with the
// predicate still unmet.
bool RecognitionServer::wait_for(const std::function<bool(const std::vector<RecognitionConnection>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::vector<RecognitionConnection> snapshot;
    for (const auto& r : impl_->records) snapshot.push_back(*r);
    return pred(snapshot);
  });
}

}  // namespace localcloud
