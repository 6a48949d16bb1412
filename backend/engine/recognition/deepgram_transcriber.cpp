#include "engine/recognition/deepgram_transcriber.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "engine/net/percent_encoding.h"
#include "engine/recognition/recognition_address.h"
#include "engine/support/console.h"
#include "engine/support/perf_trace.h"
#include "engine/support/runtime_tasks.h"
#include "engine/support/json_depth.h"
#include "engine/support/text.h"
#include "engine/support/tls.h"

namespace tolkaris::engine {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;
using runtime::kTuple;

std::string recognition_query(const BrainRuntimeSettings& settings) {
  const std::string lang = ascii_lower(normalize_text(std::string_view(settings.source_language)));
  const bool detect = lang == "auto" || lang == "auto-detect" || lang == "autodetect" || lang == "multi";
  std::string q;
  q += "model=nova-3";
  q += "&encoding=linear16";
  q += "&sample_rate=" + std::to_string(settings.sample_rate);
  q += "&channels=" + std::to_string(settings.channels);
  q += "&interim_results=true";
  q += "&smart_format=false";
  q += "&punctuate=true";
  q += "&language=" + net::percent_encode(detect ? std::string("multi") : settings.source_language, true);
  return q;
}

ReconnectPolicy ReconnectPolicy::live(double give_up_s, double silence_s) {
  auto millis = [](double s) { return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, s) * 1000.0)); };
  ReconnectPolicy p;
  p.give_up_after = millis(give_up_s);
  // Below one keep-alive interval a quiet but healthy connection would be taken for a dead one.
  p.silence_timeout = std::max(millis(silence_s), std::chrono::milliseconds(1000));
  return p;
}

namespace {

// The most of a message read in one step; a message is gathered from such pieces.
constexpr std::size_t kReadPiece = 64 * 1024;

// Marks kept for mapping the audio clock back to capture times (one per block: ten minutes).
constexpr std::size_t kClockMarks = 30000;

std::string millis_text(runtime::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct DeepgramTranscriber::Impl : std::enable_shared_from_this<Impl> {
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  enum class Phase { created, connecting, streaming, away, ended };

  // One block of captured audio and where it starts on the audio clock, in bytes.
  struct Block {
    AudioBlock data;
    std::uint64_t pos = 0;
    [[nodiscard]] std::uint64_t end() const { return pos + data.size(); }
  };

  // One connection with its two senders. Touched on the executor only.
  struct Link {
    explicit Link(asio::any_io_executor ex) : keepalive_timer(ex) {}
    std::optional<ssl::context> tls;  // declared before the stream, which refers to it
    std::unique_ptr<Ws> ws;
    asio::steady_timer keepalive_timer;
    bool writing = false;
    int senders_alive = 0;
    bool closing = false;
    bool closed = false;
    bool audio_started = false;
    std::uint64_t offset = 0;  // the audio clock at this connection's first byte
  };

  // The outcome of one opening: the error's text (empty when open) and the refusal's HTTP status.
  struct Opening {
    std::string error;
    int http_status = 0;
    bool stopped = false;
  };

  Impl(BrainRuntimeSettings& s, MicStream& m, asio::any_io_executor ex, ReconnectPolicy p, RecognitionHooks h)
      : settings(s), mic(m), executor(ex), policy(p), hooks(std::move(h)), waits(ex), backoff_timer(ex) {}

  ~Impl() {
    release_pump();
    if (pump.joinable()) {
      if (pump.get_id() == std::this_thread::get_id()) {
        pump.detach();
      } else {
        pump.join();
      }
    }
  }

  BrainRuntimeSettings& settings;
  MicStream& mic;
  asio::any_io_executor executor;
  const ReconnectPolicy policy;
  const RecognitionHooks hooks;
  std::atomic<bool> stop_flag{false};
  runtime::Waits waits;
  runtime::AuxThreads aux;
  TranscriptFolder folder;

  // Touched on the executor only.
  Phase phase = Phase::created;
  std::shared_ptr<Link> link;
  std::optional<tcp::resolver> resolver;
  asio::steady_timer backoff_timer;
  bool pump_done = true;
  bool finishing = false;
  bool finished = false;
  std::deque<Block> history;  // sent on the current connection and not yet recognised as final
  runtime::Clock::time_point dropped_at{};
  std::string last_error;
  double bytes_per_second = 96000.0;

  // Filled by the pump thread, drained by the audio sender; guarded by buffer_mutex.
  mutable std::mutex buffer_mutex;
  std::deque<Block> pending;
  std::uint64_t pending_bytes = 0;
  std::uint64_t captured_bytes = 0;
  std::deque<std::pair<std::uint64_t, double>> clock_marks;  // (block end, monotonic seconds pulled)
  std::thread pump;

  [[nodiscard]] bool reconnects() const { return policy.give_up_after.count() > 0; }
  [[nodiscard]] std::uint64_t limit_bytes() const {
    return static_cast<std::uint64_t>(bytes_per_second * static_cast<double>(policy.buffer_limit.count()));
  }
  [[nodiscard]] double seconds(std::uint64_t bytes) const { return static_cast<double>(bytes) / bytes_per_second; }

  void release_pump() { stop_flag.store(true); }

  void post_wake() {
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->waits.wake();
    });
  }

  // Takes the microphone's blocks as they come, also while there is no connection.
  void pump_loop() {
    std::uint64_t dropped = 0;
    while (!stop_flag.load()) {
      auto block = mic.next_chunk_for(MicStream::STOP_POLL);
      if (!block) {
        if (mic.stopped()) break;
        continue;
      }
      const double now = monotonic_seconds();
      std::uint64_t dropped_now = 0;
      {
        std::lock_guard lock(buffer_mutex);
        Block b{std::move(*block), captured_bytes};
        captured_bytes = b.end();
        clock_marks.emplace_back(captured_bytes, now);
        if (clock_marks.size() > kClockMarks) clock_marks.pop_front();
        pending_bytes += b.data.size();
        pending.push_back(std::move(b));
        while (pending_bytes > limit_bytes() && pending.size() > 1) {
          pending_bytes -= pending.front().data.size();
          dropped_now += pending.front().data.size();
          pending.pop_front();
        }
      }
      if (dropped_now > 0) {
        // Once per second of audio lost, so a long outage does not flood the console.
        const auto before = static_cast<std::uint64_t>(seconds(dropped));
        dropped += dropped_now;
        if (before != static_cast<std::uint64_t>(seconds(dropped)) || (before == 0 && dropped == dropped_now)) {
          safe_print("BRAIN DEEPGRAM BUFFER FULL", "dropped_s=" + format_seconds(seconds(dropped)),
                     "limit_s=" + std::to_string(policy.buffer_limit.count()));
        }
      }
      post_wake();
    }
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->pump_done = true;
        self->waits.wake();
      }
    });
  }

  static std::string format_seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", s);
    return text;
  }

  std::optional<Block> take_block() {
    std::lock_guard lock(buffer_mutex);
    if (pending.empty()) return std::nullopt;
    Block b = std::move(pending.front());
    pending.pop_front();
    pending_bytes -= b.data.size();
    return b;
  }

  void put_back(Block b) {
    std::lock_guard lock(buffer_mutex);
    pending_bytes += b.data.size();
    pending.push_front(std::move(b));
  }

  // Forgets the sent audio that recognition has finalised, and the oldest beyond the bound.
  void trim_history() {
    const auto confirmed = static_cast<std::uint64_t>(std::llround(folder.final_audio_end() * bytes_per_second));
    std::uint64_t held = 0;
    for (const auto& b : history) held += b.data.size();
    while (!history.empty() && (history.front().end() <= confirmed || held > limit_bytes())) {
      held -= history.front().data.size();
      history.pop_front();
    }
  }

  // Puts the unconfirmed audio of the dropped connection back before the audio captured since, when
  // nothing was lost between them, and returns where the next connection starts on the audio clock.
  std::uint64_t prepare_replay() {
    std::lock_guard lock(buffer_mutex);
    if (!history.empty()) {
      const std::uint64_t next = pending.empty() ? captured_bytes : pending.front().pos;
      if (history.back().end() == next) {
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
          pending_bytes += it->data.size();
          pending.push_front(std::move(*it));
        }
      }
      history.clear();
    }
    return pending.empty() ? captured_bytes : pending.front().pos;
  }

  std::optional<double> captured_at(double audio_s) const {
    const auto pos = static_cast<std::uint64_t>(std::llround(std::max(0.0, audio_s) * bytes_per_second));
    std::lock_guard lock(buffer_mutex);
    if (clock_marks.empty() || pos + static_cast<std::uint64_t>(bytes_per_second) < clock_marks.front().first) {
      return std::nullopt;
    }
    auto it = std::lower_bound(clock_marks.begin(), clock_marks.end(), pos,
                               [](const auto& mark, std::uint64_t p) { return mark.first < p; });
    if (it == clock_marks.end()) --it;
    // A block is pulled when its last sample has been captured.
    return it->second - (static_cast<double>(it->first) - static_cast<double>(pos)) / bytes_per_second;
  }

  asio::awaitable<bool> send(std::shared_ptr<Link> l, std::string_view data, bool text) {
    co_await waits.wait_until([&] { return !l->writing || l->closing; }, [&] { return !stop_flag.load(); });
    if (l->writing || l->closing || stop_flag.load() || !l->ws) co_return false;
    l->writing = true;
    l->ws->text(text);
    auto [ec, n] = co_await l->ws->async_write(asio::buffer(data.data(), data.size()), kTuple);
    l->writing = false;
    waits.wake();
    co_return !ec;
  }

  static asio::awaitable<void> audio_sender(std::shared_ptr<Impl> self, std::shared_ptr<Link> l) {
    for (;;) {
      std::optional<Block> block;
      co_await self->waits.wait_until(
          [&] {
            if (!block) block = self->take_block();
            return block.has_value() || self->pump_done || l->closing;
          },
          [&] { return !self->stop_flag.load(); });
      if (!block) break;
      if (self->stop_flag.load() || l->closing) {
        self->put_back(std::move(*block));
        break;
      }
      if (!l->audio_started) {
        l->audio_started = true;
        l->offset = block->pos;
      }
      if (!co_await self->send(l, block->data, false)) {
        // Not delivered: it goes first on the next connection.
        self->put_back(std::move(*block));
        break;
      }
      self->history.push_back(std::move(*block));
    }
    --l->senders_alive;
    self->waits.wake();
  }

  static asio::awaitable<void> keepalive_sender(std::shared_ptr<Impl> self, std::shared_ptr<Link> l) {
    auto due = runtime::Clock::now();
    while (!self->stop_flag.load() && !l->closing) {
      due += KEEPALIVE_INTERVAL;
      l->keepalive_timer.expires_at(due);
      co_await l->keepalive_timer.async_wait(kTuple);
      if (self->stop_flag.load() || l->closing) break;
      if (!co_await self->send(l, KEEPALIVE_MESSAGE, true)) break;
    }
    --l->senders_alive;
    self->waits.wake();
  }

  static void close_socket(Link& l) {
    if (!l.ws) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*l.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*l.ws).close();
  }

  // Ends one connection once: senders cancelled and awaited, close handshake (bounded).
  asio::awaitable<void> finish_link(std::shared_ptr<Link> l) {
    if (l->closing) {
      co_await waits.wait_until([&] { return l->closed; }, [] { return true; });
      co_return;
    }
    l->closing = true;
    l->keepalive_timer.cancel();
    waits.wake();
    const auto deadline = runtime::Clock::now() + CLOSE_TIMEOUT;
    if (!co_await waits.wait_until([&] { return l->senders_alive == 0; }, [] { return true; }, deadline)) {
      // A write the peer does not take (it stopped reading) would hold a sender forever.
      close_socket(*l);
      co_await waits.wait_until([&] { return l->senders_alive == 0; }, [] { return true; });
    }
    if (l->ws && l->ws->is_open()) {
      // The stream's own close timer follows the handshake time-out; it must not outlive the bound.
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = CLOSE_TIMEOUT;
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      l->ws->set_option(timeouts);
      asio::steady_timer guard(executor, CLOSE_TIMEOUT);
      guard.async_wait([l](boost::system::error_code ec) {
        if (!ec) close_socket(*l);
      });
      co_await l->ws->async_close(websocket::close_code::normal, kTuple);
      guard.cancel();
    }
    close_socket(*l);
    l->closed = true;
    waits.wake();
  }

  // Ends the whole stream once: the connection, the pump and the buffered audio.
  asio::awaitable<void> finish() {
    if (finishing) {
      co_await waits.wait_until([&] { return finished; }, [] { return true; });
      co_return;
    }
    finishing = true;
    release_pump();
    backoff_timer.cancel();
    if (link) co_await finish_link(link);
    co_await waits.wait_until([&] { return pump_done; }, [] { return true; });
    if (pump.joinable()) pump.join();
    phase = Phase::ended;
    finished = true;
    waits.wake();
  }

  void on_stop() {
    backoff_timer.cancel();
    if (link) link->keepalive_timer.cancel();
    waits.wake();
    if (phase == Phase::connecting) {
      if (resolver) resolver->cancel();
      if (link && link->ws) beast::get_lowest_layer(*link->ws).cancel();
    } else if (phase == Phase::streaming && link && !link->closing) {
      asio::co_spawn(executor, [self = shared_from_this(), l = link]() -> asio::awaitable<void> { co_await self->finish_link(l); },
                     asio::detached);
    }
  }

  // Opens one connection into `link` within `timeout` per phase.
  asio::awaitable<Opening> open_link(std::chrono::milliseconds timeout) {
    Opening out;
    const RecognitionAddress ep = parse_recognition_address(settings.deepgram_url);
    const std::string target = ep.path + "?" + recognition_query(settings);
    const double started = monotonic_seconds();
    safe_print("BRAIN DEEPGRAM CONNECT START", "sample_rate=" + std::to_string(settings.sample_rate));
    phase = Phase::connecting;

    link = std::make_shared<Link>(executor);
    auto l = link;
    l->tls.emplace(ssl_context());
    l->ws = std::make_unique<Ws>(executor, *l->tls);
    // A server name is sent for names only; an address literal is not a valid server name.
    if (!ep.host_is_ip && !SSL_set_tlsext_host_name(l->ws->next_layer().native_handle(), ep.host.c_str())) {
      throw std::runtime_error("TLS: cannot set the server name");
    }
    l->ws->next_layer().set_verify_callback(ssl::host_name_verification(ep.host));

    std::string& error = out.error;
    resolver.emplace(executor);
    auto& tcp_layer = beast::get_lowest_layer(*l->ws);
    // The resolve has no time-out of its own, so a timer cancels it.
    asio::steady_timer resolve_guard(executor, timeout);
    resolve_guard.async_wait([r = &*resolver](boost::system::error_code ec) {
      if (!ec) r->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(ep.host, ep.port, kTuple);
    resolve_guard.cancel();
    if (!rec && !stop_flag.load()) {
      tcp_layer.expires_after(timeout);
      auto [cec, endpoint] = co_await tcp_layer.async_connect(results, kTuple);
      if (cec) error = cec.message();
    } else if (rec) {
      error = rec.message();
    }
    if (error.empty() && !stop_flag.load()) {
      tcp_layer.expires_after(timeout);
      auto [hec] = co_await l->ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (hec) error = hec.message();
    }
    if (error.empty() && !stop_flag.load()) {
      tcp_layer.expires_never();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = timeout;
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      l->ws->set_option(timeouts);
      // Messages are bounded by the read loop (MAX_MESSAGE_BYTES), which names the cause.
      l->ws->read_message_max(0);
      l->ws->set_option(websocket::stream_base::decorator([token = settings.deepgram_access_token](websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
        req.set(beast::http::field::user_agent, "tolkaris-api-brain");
      }));
      websocket::response_type response;
      auto [wec] = co_await l->ws->async_handshake(response, ep.authority(), target, kTuple);
      if (wec == websocket::error::upgrade_declined) {
        out.http_status = response.result_int();
        error = "server rejected WebSocket connection: HTTP " + std::to_string(response.result_int());
      } else if (wec) {
        error = wec.message();
      }
    }
    if (stop_flag.load() || !error.empty()) {
      out.stopped = stop_flag.load();
      close_socket(*l);
      // The stream's handshake timer would otherwise hold the executor until it expires.
      l->ws.reset();
      l->closing = l->closed = true;
      link.reset();
      co_return out;
    }
    if (reconnects()) {
      // A connection that goes quiet is found by a ping it does not answer.
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = CLOSE_TIMEOUT;
      timeouts.idle_timeout = policy.silence_timeout;
      timeouts.keep_alive_pings = true;
      l->ws->set_option(timeouts);
    }
    perf_trace("deepgram_connected", started);
    phase = Phase::streaming;
    l->senders_alive = 2;
    if (!pump.joinable()) {
      bytes_per_second = static_cast<double>(settings.sample_rate) * std::max(1, settings.channels) * 2.0;
      pump_done = false;
      pump = std::thread([this] { pump_loop(); });
    }
    asio::co_spawn(executor, audio_sender(shared_from_this(), l), asio::detached);
    asio::co_spawn(executor, keepalive_sender(shared_from_this(), l), asio::detached);
    co_return out;
  }

  // The connection broke: close what is left of it and go away until the next one opens.
  asio::awaitable<void> drop(const std::string& cause) {
    safe_print("BRAIN DEEPGRAM DROP", "cause=" + cause);
    if (link) co_await finish_link(link);
    link.reset();
    phase = Phase::away;
    folder.clear_interim();
    dropped_at = runtime::Clock::now();
    last_error = cause;
    if (hooks.on_reconnecting) hooks.on_reconnecting(true);
  }

  // Opens a new connection with backoff and sets `open` once it is. Nothing with `open` false on a
  // stop; the failure's text when the service stayed away past the bound or refused what a retry
  // cannot fix (a refused fresh token, a request it will never accept).
  asio::awaitable<std::optional<std::string>> reconnect(bool& open) {
    open = false;
    bool fresh_token = false;
    bool skip_wait = false;
    auto delay = policy.first_backoff;
    for (int attempt = 1;; ++attempt) {
      if (stop_flag.load()) co_return std::nullopt;
      const auto remaining = policy.give_up_after - (runtime::Clock::now() - dropped_at);
      if (remaining <= runtime::Clock::duration::zero()) break;
      if (!skip_wait) {
        const auto wait = std::min<runtime::Clock::duration>(delay, remaining);
        safe_print("BRAIN DEEPGRAM RECONNECT", "attempt=" + std::to_string(attempt), "in_ms=" + millis_text(wait));
        backoff_timer.expires_after(wait);
        co_await backoff_timer.async_wait(kTuple);
        delay = std::min(delay * 2, policy.max_backoff);
        if (stop_flag.load()) co_return std::nullopt;
      }
      skip_wait = false;
      const std::uint64_t offset = prepare_replay();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          policy.give_up_after - (runtime::Clock::now() - dropped_at));
      const auto timeout = std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1000),
                                                                  std::chrono::duration_cast<std::chrono::milliseconds>(CONNECT_TIMEOUT));
      Opening opening = co_await open_link(timeout);
      if (opening.stopped || stop_flag.load()) co_return std::nullopt;
      if (opening.error.empty()) {
        link->offset = offset;
        std::uint64_t replay = 0;
        {
          std::lock_guard lock(buffer_mutex);
          replay = pending_bytes;
        }
        safe_print("BRAIN DEEPGRAM RECONNECTED", "attempt=" + std::to_string(attempt),
                   "after_ms=" + millis_text(runtime::Clock::now() - dropped_at), "replay_s=" + format_seconds(seconds(replay)));
        if (hooks.on_reconnecting) hooks.on_reconnecting(false);
        open = true;
        co_return std::nullopt;
      }
      last_error = opening.error;
      phase = Phase::away;
      safe_print("BRAIN DEEPGRAM RECONNECT FAILED", "attempt=" + std::to_string(attempt), "error=" + last_error);
      const int status = opening.http_status;
      if (status == 401 || status == 403) {
        // A refused token is replaced once; a fresh one refused as well will not do better.
        if (fresh_token || !hooks.fresh_token) co_return last_error;
        std::optional<std::string> token;
        try {
          token = co_await runtime::call_blocking(waits, aux, hooks.fresh_token, [this] { return !stop_flag.load(); });
        } catch (...) {
          // The hosted service may be in the same outage; the next refusal asks again.
          safe_print("BRAIN DEEPGRAM TOKEN RENEW FAILED", "error=" + runtime::error_message(std::current_exception()));
          continue;
        }
        if (!token) co_return std::nullopt;
        if (token->empty()) co_return std::string(RECOGNITION_TOKEN_MISSING);
        settings.deepgram_access_token = std::move(*token);
        fresh_token = true;
        skip_wait = true;
        safe_print("BRAIN DEEPGRAM TOKEN RENEWED");
      } else if (status != 0 && status != 408 && status != 429 && status < 500) {
        co_return last_error;
      }
    }
    safe_print("BRAIN DEEPGRAM RECONNECT GIVE UP", "after_ms=" + millis_text(runtime::Clock::now() - dropped_at),
               "error=" + last_error);
    co_return last_error;
  }

  static std::string close_cause(const websocket::close_reason& reason) {
    return "recognition connection closed with code " + std::to_string(reason.code) +
           (reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str()));
  }

  asio::awaitable<std::optional<TranscriptSnapshot>> next() {
    if (phase == Phase::ended || finishing) co_return std::nullopt;
    if (phase == Phase::created) {
      if (stop_flag.load()) {
        phase = Phase::ended;
        co_return std::nullopt;
      }
      if (settings.deepgram_access_token.empty()) {
        stop_flag.store(true);
        phase = Phase::ended;
        throw std::runtime_error(std::string(RECOGNITION_TOKEN_MISSING));
      }
      Opening opening = co_await open_link(CONNECT_TIMEOUT);
      if (opening.stopped || !opening.error.empty()) {
        // An error caused by a stop during the opening is no failure.
        const bool stopped = stop_flag.exchange(true);
        phase = Phase::ended;
        finished = finishing = true;
        if (!stopped && !opening.error.empty()) throw std::runtime_error(opening.error);
        co_return std::nullopt;
      }
    }
    std::string failure;
    for (;;) {
      if (stop_flag.load()) break;
      if (!link) {
        bool open = false;
        std::optional<std::string> given_up;
        try {
          given_up = co_await reconnect(open);
        } catch (const std::exception& e) {
          given_up = e.what();
        }
        if (given_up) {
          failure = *given_up;
          break;
        }
        if (!open) break;
      }
      auto l = link;
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      bool too_big = false;
      // Read in pieces and counted here: a limit inside the stream would fail the connection with
      // a teardown error that hides why.
      for (;;) {
        auto [read_ec, n] = co_await l->ws->async_read_some(buffer, kReadPiece, kTuple);
        if (read_ec) {
          ec = read_ec;
          break;
        }
        if (buffer.size() > MAX_MESSAGE_BYTES) {
          too_big = true;
          break;
        }
        if (l->ws->is_message_done()) break;
      }
      if (stop_flag.load()) break;
      std::string cause;
      bool normal_end = false;
      if (too_big) {
        cause = "recognition message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
      } else if (ec) {
        if (ec == websocket::error::closed) {
          const auto reason = l->ws->reason();
          normal_end = reason.code == websocket::close_code::normal || reason.code == websocket::close_code::going_away ||
                       reason.code == websocket::close_code::none;
          cause = normal_end ? "recognition connection closed normally" : close_cause(reason);
        } else if (ec == beast::error::timeout) {
          cause = "recognition connection silent for " + millis_text(policy.silence_timeout) + " ms";
        } else {
          cause = "recognition connection lost: " + ec.message();
        }
      } else {
        json message;
        const std::string text = beast::buffers_to_string(buffer.data());
        if (!json_depth_within(text)) {
          cause = "recognition message nested too deeply";
        } else {
          try {
            message = json::parse(text);
          } catch (const json::exception& e) {  // a syntax error, or a number too large to hold
            cause = e.what();
          }
        }
        if (cause.empty()) {
          auto snapshot = folder.fold(message, seconds(l->offset));
          trim_history();
          if (snapshot) co_return snapshot;
          continue;
        }
      }
      if (!reconnects()) {
        if (!normal_end) failure = cause;
        break;
      }
      co_await drop(cause);
    }
    co_await finish();
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return std::nullopt;
  }
};

DeepgramTranscriber::DeepgramTranscriber(BrainRuntimeSettings& settings, MicStream& mic,
                                         boost::asio::any_io_executor executor, ReconnectPolicy policy,
                                         RecognitionHooks hooks)
    : impl_(std::make_shared<Impl>(settings, mic, std::move(executor), policy, std::move(hooks))) {}

DeepgramTranscriber::~DeepgramTranscriber() {
  impl_->release_pump();
  // The pump reads the microphone, which may go away with this object's owner.
  if (impl_->pump.joinable() && impl_->pump.get_id() != std::this_thread::get_id()) impl_->pump.join();
}

boost::asio::awaitable<std::optional<TranscriptSnapshot>> DeepgramTranscriber::next_snapshot() {
  auto self = impl_;
  co_return co_await self->next();
}

void DeepgramTranscriber::stop() {
  impl_->release_pump();
  asio::post(impl_->executor, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->on_stop();
  });
}

bool DeepgramTranscriber::stopped() const { return impl_->stop_flag.load(); }

std::optional<double> DeepgramTranscriber::captured_at(double audio_s) const { return impl_->captured_at(audio_s); }

void DeepgramTranscriber::forget_through(double audio_s, std::size_t keep_newest) {
  impl_->folder.forget_final_through(audio_s, keep_newest);
}

}  // namespace tolkaris::engine
