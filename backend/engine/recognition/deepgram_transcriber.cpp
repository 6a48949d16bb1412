#include "engine/recognition/deepgram_transcriber.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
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

struct DeepgramTranscriber::Impl : std::enable_shared_from_this<Impl> {
  using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  enum class Phase { created, connecting, streaming, ended };

  Impl(BrainRuntimeSettings& s, MicStream& m, asio::any_io_executor ex)
      : settings(s), mic(m), executor(ex), waits(ex), keepalive_timer(ex) {}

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
  std::atomic<bool> stop_flag{false};
  runtime::Waits waits;
  TranscriptFolder folder;

  // Everything below is touched on the executor only, except the pump hand-over.
  Phase phase = Phase::created;
  std::optional<ssl::context> tls;
  std::unique_ptr<Ws> ws;
  std::optional<tcp::resolver> resolver;
  asio::steady_timer keepalive_timer;
  bool writing = false;
  int senders_alive = 0;
  bool pump_done = true;
  bool finishing = false;
  bool finished = false;

  // The pump thread hands one block at a time to the audio sender, so a lagging connection leaves
  // the backlog in the microphone's bounded queue.
  std::thread pump;
  std::mutex hand_mutex;
  std::condition_variable hand_cv;
  std::optional<AudioBlock> hand_block;

  void release_pump() {
    stop_flag.store(true);
    {
      std::lock_guard lock(hand_mutex);
    }
    hand_cv.notify_all();
  }

  void post_wake() {
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->waits.wake();
    });
  }

  void pump_loop() {
    while (!stop_flag.load()) {
      auto block = mic.next_chunk_for(MicStream::STOP_POLL);
      if (!block) {
        if (mic.stopped()) break;
        continue;
      }
      {
        std::lock_guard lock(hand_mutex);
        hand_block = std::move(block);
      }
      post_wake();
      std::unique_lock lock(hand_mutex);
      hand_cv.wait(lock, [&] { return !hand_block || stop_flag.load(); });
    }
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->pump_done = true;
        self->waits.wake();
      }
    });
  }

  std::optional<AudioBlock> take_block() {
    std::optional<AudioBlock> block;
    {
      std::lock_guard lock(hand_mutex);
      block.swap(hand_block);
    }
    if (block) hand_cv.notify_all();
    return block;
  }

  asio::awaitable<bool> send(std::string_view data, bool text) {
    co_await waits.wait_until([&] { return !writing; }, [&] { return !stop_flag.load(); });
    if (writing || stop_flag.load() || !ws) co_return false;
    writing = true;
    ws->text(text);
    auto [ec, n] = co_await ws->async_write(asio::buffer(data.data(), data.size()), kTuple);
    writing = false;
    waits.wake();
    co_return !ec;
  }

  static asio::awaitable<void> audio_sender(std::shared_ptr<Impl> self) {
    for (;;) {
      std::optional<AudioBlock> block;
      co_await self->waits.wait_until(
          [&] {
            if (!block) block = self->take_block();
            return block.has_value() || self->pump_done;
          },
          [&] { return !self->stop_flag.load(); });
      if (!block || self->stop_flag.load()) break;
      if (!co_await self->send(*block, false)) break;
    }
    --self->senders_alive;
    self->waits.wake();
  }

  static asio::awaitable<void> keepalive_sender(std::shared_ptr<Impl> self) {
    auto due = runtime::Clock::now();
    while (!self->stop_flag.load()) {
      due += KEEPALIVE_INTERVAL;
      self->keepalive_timer.expires_at(due);
      co_await self->keepalive_timer.async_wait(kTuple);
      if (self->stop_flag.load()) break;
      if (!co_await self->send(KEEPALIVE_MESSAGE, true)) break;
    }
    --self->senders_alive;
    self->waits.wake();
  }

  void close_socket() {
    if (!ws) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close();
  }

  // Ends the connection once: flag, senders cancelled and awaited, close handshake (bounded).
  asio::awaitable<void> finish() {
    if (finishing) {
      co_await waits.wait_until([&] { return finished; }, [] { return true; });
      co_return;
    }
    finishing = true;
    release_pump();
    keepalive_timer.cancel();
    waits.wake();
    const auto deadline = runtime::Clock::now() + CLOSE_TIMEOUT;
    if (!co_await waits.wait_until([&] { return senders_alive == 0 && pump_done; }, [] { return true; }, deadline)) {
      // A write the peer does not take (it stopped reading) would hold a sender forever.
      close_socket();
      co_await waits.wait_until([&] { return senders_alive == 0 && pump_done; }, [] { return true; });
    }
    if (pump.joinable()) pump.join();
    if (ws && ws->is_open()) {
      // The stream's own close timer follows the handshake time-out; it must not outlive the bound.
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = CLOSE_TIMEOUT;
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws->set_option(timeouts);
      asio::steady_timer guard(executor, CLOSE_TIMEOUT);
      guard.async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) close_socket();
      });
      co_await ws->async_close(websocket::close_code::normal, kTuple);
      guard.cancel();
    }
    close_socket();
    phase = Phase::ended;
    finished = true;
    waits.wake();
  }

  void on_stop() {
    keepalive_timer.cancel();
    waits.wake();
    if (phase == Phase::connecting) {
      if (resolver) resolver->cancel();
      if (ws) beast::get_lowest_layer(*ws).cancel();
    } else if (phase == Phase::streaming && !finishing) {
      asio::co_spawn(executor, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->finish(); },
                     asio::detached);
    }
  }

  // Opens the connection; false when a stop came first. Throws the connection error's text.
  asio::awaitable<bool> connect() {
    if (settings.deepgram_access_token.empty()) {
      stop_flag.store(true);
      phase = Phase::ended;
      throw std::runtime_error(std::string(RECOGNITION_TOKEN_MISSING));
    }
    const RecognitionAddress ep = parse_recognition_address(settings.deepgram_url);
    const std::string target = ep.path + "?" + recognition_query(settings);
    const double started = monotonic_seconds();
    safe_print("BRAIN DEEPGRAM CONNECT START", "sample_rate=" + std::to_string(settings.sample_rate));
    phase = Phase::connecting;

    tls.emplace(ssl_context());
    ws = std::make_unique<Ws>(executor, *tls);
    // A server name is sent for names only; an address literal is not a valid server name.
    if (!ep.host_is_ip && !SSL_set_tlsext_host_name(ws->next_layer().native_handle(), ep.host.c_str())) {
      throw std::runtime_error("TLS: cannot set the server name");
    }
    ws->next_layer().set_verify_callback(ssl::host_name_verification(ep.host));

    std::string error;
    resolver.emplace(executor);
    auto& tcp_layer = beast::get_lowest_layer(*ws);
    // The resolve has no time-out of its own, so a timer cancels it.
    asio::steady_timer resolve_guard(executor, CONNECT_TIMEOUT);
    resolve_guard.async_wait([r = &*resolver](boost::system::error_code ec) {
      if (!ec) r->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(ep.host, ep.port, kTuple);
    resolve_guard.cancel();
    if (!rec && !stop_flag.load()) {
      tcp_layer.expires_after(CONNECT_TIMEOUT);
      auto [cec, endpoint] = co_await tcp_layer.async_connect(results, kTuple);
      if (cec) error = cec.message();
    } else if (rec) {
      error = rec.message();
    }
    if (error.empty() && !stop_flag.load()) {
      tcp_layer.expires_after(CONNECT_TIMEOUT);
      auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (hec) error = hec.message();
    }
    if (error.empty() && !stop_flag.load()) {
      tcp_layer.expires_never();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = CONNECT_TIMEOUT;
      timeouts.idle_timeout = websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
      ws->set_option(timeouts);
      ws->read_message_max(0);
      ws->set_option(websocket::stream_base::decorator([token = settings.deepgram_access_token](websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
        req.set(beast::http::field::user_agent, "tolkaris-api-brain");
      }));
      websocket::response_type response;
      auto [wec] = co_await ws->async_handshake(response, ep.authority(), target, kTuple);
      if (wec == websocket::error::upgrade_declined) {
        error = "server rejected WebSocket connection: HTTP " + std::to_string(response.result_int());
      } else if (wec) {
        error = wec.message();
      }
    }
    if (stop_flag.load() || !error.empty()) {
      // An error caused by a stop during the opening is no failure.
      const bool stopped = stop_flag.exchange(true);
      close_socket();
      // The stream's handshake timer would otherwise hold the executor until it expires.
      ws.reset();
      phase = Phase::ended;
      finished = finishing = true;
      if (!stopped) throw std::runtime_error(error);
      co_return false;
    }
    perf_trace("deepgram_connected", started);
    phase = Phase::streaming;
    senders_alive = 2;
    pump_done = false;
    pump = std::thread([this] { pump_loop(); });
    asio::co_spawn(executor, audio_sender(shared_from_this()), asio::detached);
    asio::co_spawn(executor, keepalive_sender(shared_from_this()), asio::detached);
    co_return true;
  }

  asio::awaitable<std::optional<TranscriptSnapshot>> next() {
    if (phase == Phase::ended || finishing) co_return std::nullopt;
    if (phase == Phase::created) {
      if (stop_flag.load()) {
        phase = Phase::ended;
        co_return std::nullopt;
      }
      if (!co_await connect()) co_return std::nullopt;
    }
    std::string failure;
    for (;;) {
      if (stop_flag.load()) break;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      if (stop_flag.load()) break;
      if (ec) {
        if (ec == websocket::error::closed) {
          const auto reason = ws->reason();
          // A normal close by the service ends the stream without error.
          if (reason.code != websocket::close_code::normal && reason.code != websocket::close_code::going_away &&
              reason.code != websocket::close_code::none) {
            failure = "recognition connection closed with code " + std::to_string(reason.code) +
                      (reason.reason.empty() ? std::string() : ": " + std::string(reason.reason.c_str()));
          }
        } else {
          failure = "recognition connection lost: " + ec.message();
        }
        break;
      }
      json message;
      const std::string text = beast::buffers_to_string(buffer.data());
      if (!json_depth_within(text)) {
        failure = "recognition message nested too deeply";
        break;
      }
      try {
        message = json::parse(text);
      } catch (const json::exception& e) {  // a syntax error, or a number too large to hold (out_of_range)
        failure = e.what();
        break;
      }
      if (auto snapshot = folder.fold(message)) co_return snapshot;
    }
    co_await finish();
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return std::nullopt;
  }
};

DeepgramTranscriber::DeepgramTranscriber(BrainRuntimeSettings& settings, MicStream& mic,
                                         boost::asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(settings, mic, std::move(executor))) {}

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

}  // namespace tolkaris::engine
