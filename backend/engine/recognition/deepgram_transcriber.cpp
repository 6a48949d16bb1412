// The way of one audio block from the microphone to the socket:
//   audio thread: the capture callback copies the device's block into MicStream's preallocated ring.
//   pump thread:  next_chunk_for() copies a ring slot into an AudioBlock (the one copy from the ring
//                 on), and hand_over() stamps its capture time and posts it to the executor (the one
//                 hand-over between threads).
//   executor:     take_in() appends it to the backlog; the audio sender writes it to the link from
//                 there and keeps it in the history until recognition has finalised it (moves only).
// A stage between the microphone and recognition (an echo canceller, say) is one call on the block
// in pump_loop(), before hand_over().
#include "engine/recognition/deepgram_transcriber.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/net/percent_encoding.h"
#include "engine/recognition/audio_backlog.h"
#include "engine/recognition/recognition_address.h"
#include "engine/support/console.h"
#include "engine/support/json_depth.h"
#include "engine/support/owned_thread.h"
#include "engine/support/perf_trace.h"
#include "engine/support/runtime_tasks.h"
#include "engine/support/text.h"

namespace tolkaris::engine {

namespace asio = boost::asio;
using nlohmann::json;
using runtime::kTuple;

std::string recognition_query(const BrainRuntimeSettings& settings, const CaptureFormat& format) {
  const std::string lang = ascii_lower(normalize_text(std::string_view(settings.source_language)));
  const bool detect = lang == "auto" || lang == "auto-detect" || lang == "autodetect" || lang == "multi";
  std::string q;
  q += "model=nova-3";
  q += "&encoding=linear16";
  q += "&sample_rate=" + std::to_string(format.sample_rate);
  q += "&channels=" + std::to_string(format.channels);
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

std::string millis_text(runtime::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string format_seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", s);
  return text;
}

}  // namespace

struct DeepgramTranscriber::Impl : std::enable_shared_from_this<Impl> {
  enum class Phase { created, connecting, streaming, away, ended };

  // One connection and its audio sender. Touched on the executor only.
  struct Connection {
    std::shared_ptr<RecognitionLink> link;
    std::uint64_t offset = 0;  // the audio clock at this connection's first sample
    bool audio_started = false;
    bool sender_running = false;
  };

  // The outcome of one opening: the error's text (empty when open) and the refusal's HTTP status.
  struct Opening {
    std::string error;
    int http_status = 0;
    bool stopped = false;
  };

  Impl(const BrainRuntimeSettings& s, MicStream& m, asio::any_io_executor ex, ReconnectPolicy p, RecognitionHooks h)
      : settings(s),
        mic(m),
        format(m.format()),
        executor(ex),
        policy(p),
        hooks(std::move(h)),
        token(s.deepgram_access_token),
        waits(ex),
        backoff_timer(ex),
        backlog(format.samples_per_second(), policy.buffer_limit) {}

  const BrainRuntimeSettings& settings;
  MicStream& mic;
  const CaptureFormat format;
  asio::any_io_executor executor;
  const ReconnectPolicy policy;
  const RecognitionHooks hooks;
  std::atomic<bool> stop_flag{false};

  // Touched on the executor only.
  std::string token;
  runtime::Waits waits;
  runtime::AuxThreads aux;
  TranscriptFolder folder;
  Phase phase = Phase::created;
  std::shared_ptr<Connection> conn;
  asio::steady_timer backoff_timer;
  AudioBacklog backlog;
  std::uint64_t dropped_samples = 0;
  bool pump_done = true;
  bool finishing = false;
  bool finished = false;
  runtime::Clock::time_point dropped_at{};
  std::string last_error;

  // Waits for the microphone's blocks; its loop ends within one microphone poll of a stop. Last,
  // so that it is joined before anything it reads goes.
  OwnedThread pump{"BRAIN DEEPGRAM PUMP", PUMP_JOIN_DEADLINE};

  [[nodiscard]] bool reconnects() const { return policy.give_up_after.count() > 0; }

  // Takes the microphone's blocks as they come, also while there is no connection.
  void pump_loop() {
    while (!stop_flag.load()) {
      auto block = mic.next_chunk_for(MicStream::STOP_POLL);
      if (!block) {
        if (mic.stopped()) break;
        continue;
      }
      hand_over(std::move(*block));
    }
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->pump_done = true;
        self->waits.wake();
      }
    });
  }

  // The microphone's side of the hand-over: one block of samples, pulled just now.
  void hand_over(AudioBlock block) {
    asio::post(executor, [weak = weak_from_this(), block = std::move(block), at = monotonic_seconds()]() mutable {
      if (auto self = weak.lock()) self->take_in(std::move(block), at);
    });
  }

  void take_in(AudioBlock block, double captured_s) {
    const std::uint64_t dropped_now = backlog.append(std::move(block), captured_s);
    if (dropped_now > 0) {
      // Once per second of audio lost, so a long outage does not flood the console.
      const auto before = static_cast<std::uint64_t>(backlog.seconds(dropped_samples));
      dropped_samples += dropped_now;
      if (before != static_cast<std::uint64_t>(backlog.seconds(dropped_samples)) ||
          (before == 0 && dropped_samples == dropped_now)) {
        safe_print("BRAIN DEEPGRAM BUFFER FULL", "dropped_s=" + format_seconds(backlog.seconds(dropped_samples)),
                   "limit_s=" + std::to_string(policy.buffer_limit.count()));
      }
    }
    waits.wake();
  }

  static asio::awaitable<void> audio_sender(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    auto& link = *c->link;
    for (;;) {
      std::optional<AudioBacklog::Block> block;
      co_await self->waits.wait_until(
          [&] {
        if (!block) block = self->backlog.take();
        return block.has_value() || self->pump_done || link.closing();
          },
          [&] { return !self->stop_flag.load(); });
      if (!block) break;
      if (self->stop_flag.load() || link.closing()) {
        self->backlog.put_back(std::move(*block));
        break;
      }
      if (!c->audio_started) {
        c->audio_started = true;
        c->offset = block->pos;
      }
      if (!co_await link.send_samples(block->samples)) {
        // Not delivered: it goes first on the next connection.
        self->backlog.put_back(std::move(*block));
        break;
      }
      self->backlog.sent(std::move(*block));
    }
    c->sender_running = false;
    self->waits.wake();
  }

  // Ends one connection once: its writers stopped, the close handshake (bounded), the sender gone.
  asio::awaitable<void> finish_connection(std::shared_ptr<Connection> c) {
    co_await c->link->close();
    co_await waits.wait_until([&] { return !c->sender_running; }, [] { return true; });
  }

  // Ends the whole stream once: the connection, the pump and the buffered audio.
  asio::awaitable<void> finish() {
    if (finishing) {
      co_await waits.wait_until([&] { return finished; }, [] { return true; });
      co_return;
    }
    finishing = true;
    stop_flag.store(true);
    backoff_timer.cancel();
    if (conn) co_await finish_connection(conn);
    co_await waits.wait_until([&] { return pump_done; }, [] { return true; });
    // The loop has ended (it said so last), so this join does not block the executor.
    pump.join();
    phase = Phase::ended;
    finished = true;
    waits.wake();
  }

  void on_stop() {
    backoff_timer.cancel();
    waits.wake();
    if (!conn) return;
    if (phase == Phase::connecting) {
      conn->link->abort();
    } else if (phase == Phase::streaming && !conn->link->closing()) {
      asio::co_spawn(
          executor,
          [self = shared_from_this(), c = conn]() -> asio::awaitable<void> { co_await self->finish_connection(c); },
          asio::detached);
    }
  }

  // Opens one connection into `conn` within `timeout` per phase.
  asio::awaitable<Opening> open_connection(std::chrono::milliseconds timeout) {
    Opening out;
    const RecognitionAddress address = parse_recognition_address(settings.deepgram_url);
    std::string target = address.path + "?" + recognition_query(settings, format);
    const double started = monotonic_seconds();
    safe_print("BRAIN DEEPGRAM CONNECT START", "sample_rate=" + std::to_string(format.sample_rate));
    phase = Phase::connecting;

    auto c = std::make_shared<Connection>();
    c->link = std::make_shared<RecognitionLink>(waits);
    conn = c;
    RecognitionLink::Options options{timeout, std::nullopt};
    if (reconnects()) options.silence_timeout = policy.silence_timeout;
    const auto opening = co_await c->link->open(address, std::move(target), token, options);
    if (stop_flag.load() || !opening.open()) {
      out.stopped = stop_flag.load();
      out.error = opening.error;
      out.http_status = opening.http_status;
      if (opening.open()) {
        c->link->abort();
        co_await c->link->close();
      }
      conn.reset();
      co_return out;
    }
    perf_trace("deepgram_connected", started);
    phase = Phase::streaming;
    if (!pump.started()) {
      pump_done = false;
      pump.start([this] { pump_loop(); });
    }
    c->sender_running = true;
    asio::co_spawn(executor, audio_sender(shared_from_this(), c), asio::detached);
    asio::co_spawn(
        executor,
        [self = shared_from_this(), link = c->link]() -> asio::awaitable<void> {
          co_await link->keep_alive(KEEPALIVE_INTERVAL, KEEPALIVE_MESSAGE);
        },
        asio::detached);
    co_return out;
  }

  // The connection broke: close what is left of it and go away until the next one opens.
  asio::awaitable<void> drop(const std::string& cause) {
    safe_print("BRAIN DEEPGRAM DROP", "cause=" + cause);
    if (conn) co_await finish_connection(conn);
    conn.reset();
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
      const std::uint64_t offset = backlog.replay();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(policy.give_up_after -
                                                                              (runtime::Clock::now() - dropped_at));
      const auto timeout =
          std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1000),
                                                std::chrono::duration_cast<std::chrono::milliseconds>(CONNECT_TIMEOUT));
      Opening opening = co_await open_connection(timeout);
      if (opening.stopped || stop_flag.load()) co_return std::nullopt;
      if (opening.error.empty()) {
        conn->offset = offset;
        safe_print("BRAIN DEEPGRAM RECONNECTED", "attempt=" + std::to_string(attempt),
                   "after_ms=" + millis_text(runtime::Clock::now() - dropped_at),
                   "replay_s=" + format_seconds(backlog.seconds(backlog.pending_samples())));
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
        std::optional<std::string> fresh;
        try {
          fresh = co_await runtime::call_blocking(waits, aux, hooks.fresh_token, [this] { return !stop_flag.load(); });
        } catch (...) {
          // The hosted service may be in the same outage; the next refusal asks again.
          safe_print("BRAIN DEEPGRAM TOKEN RENEW FAILED", "error=" + runtime::error_message(std::current_exception()));
          continue;
        }
        if (!fresh) co_return std::nullopt;
        if (fresh->empty()) co_return std::string(RECOGNITION_TOKEN_MISSING);
        token = std::move(*fresh);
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

  // The snapshot a results message makes, if any; the cause when the message is unusable.
  std::optional<TranscriptSnapshot> fold(const std::string& text, const Connection& c, std::string& cause) {
    json message;
    if (!json_depth_within(text)) {
      cause = "recognition message nested too deeply";
      return std::nullopt;
    }
    try {
      message = json::parse(text);
    } catch (const json::exception& e) {  // a syntax error, or a number too large to hold
      cause = e.what();
      return std::nullopt;
    }
    auto snapshot = folder.fold(message, backlog.seconds(c.offset));
    backlog.confirm_through(folder.final_audio_end());
    return snapshot;
  }

  asio::awaitable<std::optional<TranscriptSnapshot>> next() {
    if (phase == Phase::ended || finishing) co_return std::nullopt;
    if (phase == Phase::created) {
      if (stop_flag.load()) {
        phase = Phase::ended;
        co_return std::nullopt;
      }
      if (token.empty()) {
        stop_flag.store(true);
        phase = Phase::ended;
        throw std::runtime_error(std::string(RECOGNITION_TOKEN_MISSING));
      }
      Opening opening = co_await open_connection(CONNECT_TIMEOUT);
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
      if (!conn) {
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
      auto c = conn;
      const RecognitionLink::Reading reading = co_await c->link->read();
      if (stop_flag.load()) break;
      std::string cause = reading.cause;
      if (cause.empty()) {
        auto snapshot = fold(reading.text, *c, cause);
        if (snapshot) co_return snapshot;
        if (cause.empty()) continue;
      }
      if (!reconnects()) {
        if (!reading.normal_end) failure = cause;
        break;
      }
      co_await drop(cause);
    }
    co_await finish();
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return std::nullopt;
  }
};

DeepgramTranscriber::DeepgramTranscriber(const BrainRuntimeSettings& settings, MicStream& mic,
                                         boost::asio::any_io_executor executor, ReconnectPolicy policy,
                                         RecognitionHooks hooks)
    : impl_(std::make_shared<Impl>(settings, mic, std::move(executor), policy, std::move(hooks))) {}

DeepgramTranscriber::~DeepgramTranscriber() {
  impl_->stop_flag.store(true);
  // The pump reads the microphone, which may go away with this object's owner.
  impl_->pump.join();
}

boost::asio::awaitable<std::optional<TranscriptSnapshot>> DeepgramTranscriber::next_snapshot() {
  auto self = impl_;
  co_return co_await self->next();
}

void DeepgramTranscriber::stop() {
  impl_->stop_flag.store(true);
  asio::post(impl_->executor, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->on_stop();
  });
}

bool DeepgramTranscriber::stopped() const { return impl_->stop_flag.load(); }

std::optional<double> DeepgramTranscriber::captured_at(double audio_s) const {
  return impl_->backlog.captured_at(audio_s);
}

void DeepgramTranscriber::forget_through(double audio_s, std::size_t keep_newest) {
  impl_->folder.forget_final_through(audio_s, keep_newest);
}

}  // namespace tolkaris::engine
