#include "engine/brain/brain_only_translator.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/audio/echo_canceller.h"
#include "engine/audio/mic_stream.h"
#include "engine/recognition/deepgram_transcriber.h"
#include "engine/support/console.h"
#include "engine/support/perf_trace.h"
#include "engine/support/runtime_tasks.h"

namespace tolkaris::engine {

namespace asio = boost::asio;

namespace {
constexpr const char* kCouldNotStart = "Brain runtime could not start";
}

struct BrainOnlyTranslator::Impl : std::enable_shared_from_this<Impl> {
  Impl(BrainRuntimeSettings s, TranslationLogCallback log, TranslatorHooks h, AudioLayer& a)
      : settings(std::move(s)),
        on_log(std::move(log)),
        hooks(std::move(h)),
        audio(a),
        client(std::make_unique<BrainClient>(settings)) {}

  // The context is declared first so it goes last: handlers still queued in it may name components.
  asio::io_context ioc{1};
  BrainRuntimeSettings settings;
  TranslationLogCallback on_log;
  TranslatorHooks hooks;
  AudioLayer& audio;
  std::unique_ptr<BrainClient> client;

  // Ready flag, failure message and the runtime thread's end, published under state_mutex.
  mutable std::mutex state_mutex;
  std::condition_variable state_cv;
  bool ready_flag = false;
  std::optional<std::string> failure;
  bool thread_done = true;

  // The components; set by the runtime thread under cleanup_mutex, read by the halt.
  std::mutex cleanup_mutex;
  bool halted = false;
  bool closed_out = false;
  // Declared before the microphone, whose consumer calls it, so it goes after it.
  std::unique_ptr<EchoCanceller> canceller;
  std::unique_ptr<MicStream> mic;
  std::unique_ptr<BrainTTSPlayer> player;
  std::unique_ptr<DeepgramTranscriber> transcriber;
  std::unique_ptr<BrainDecisionEngine> engine;

  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stop_called{false};
  std::mutex thread_mutex;
  std::thread runtime;

  void record_failure(const std::string& message) {
    {
      std::lock_guard lock(state_mutex);
      failure = message;
      ready_flag = true;
    }
    state_cv.notify_all();
    safe_print("BRAIN RUNTIME ERROR:", message);
    tell_owner();
  }

  void tell_owner() noexcept {
    if (!hooks.on_ended) return;
    try {
      hooks.on_ended();
    } catch (...) {
      // The owner's wake-up must not take the runtime thread down; it finds out by its own stop.
    }
  }

  // The failure of a device that went away mid-session, if one did: nothing more can be heard or said.
  std::optional<std::string> lost_device() {
    std::lock_guard lock(cleanup_mutex);
    if (halted) return std::nullopt;
    if (mic && mic->device_lost()) return std::string(MIC_DEVICE_LOST);
    if (player && player->output_lost()) return std::string(OUTPUT_DEVICE_LOST);
    return std::nullopt;
  }

  // Stores a component unless the pipeline has been halted; then the caller stops it itself.
  template <typename T>
  bool publish(std::unique_ptr<T>& slot, std::unique_ptr<T> component) {
    std::lock_guard lock(cleanup_mutex);
    if (halted) {
      component->stop();
      return false;
    }
    slot = std::move(component);
    return true;
  }

  // Stops everything that captures, sends or plays audio, once; a second caller returns at once.
  // No hosted call: a slow service never keeps the microphone open.
  void halt_pipeline() noexcept {
    MicStream* m = nullptr;
    BrainTTSPlayer* p = nullptr;
    DeepgramTranscriber* t = nullptr;
    BrainDecisionEngine* e = nullptr;
    {
      std::lock_guard lock(cleanup_mutex);
      if (halted) return;
      halted = true;
      m = mic.get();
      p = player.get();
      t = transcriber.get();
      e = engine.get();
    }
    auto stop_one = [](auto* component) {
      if (!component) return;
      try {
        component->stop();
      } catch (const std::exception& ex) {
        safe_print("BRAIN CLEANUP WARN:", ex.what());
      }
    };
    // The recognition link first (its sender stops at once), then the hosted calls in flight, then
    // the capture, then the speech, whose stop may wait for the device to take what was written.
    stop_one(e);
    stop_one(t);
    client->cancel_calls();
    stop_one(m);
    stop_one(p);
  }

  // Closes the hosted session once it exists, once. Bounded by the close call's own deadline.
  void close_out() noexcept {
    {
      std::lock_guard lock(cleanup_mutex);
      // Nothing opened yet: start() closes the session itself should its opening still succeed.
      if (closed_out || client->session_id().empty()) return;
      closed_out = true;
    }
    try {
      client->finalize_usage();
    } catch (const std::exception& ex) {
      safe_print("BRAIN USAGE FINALIZE WARN:", ex.what());
    }
  }

  void halt() noexcept {
    {
      // Set under the lock start() waits with, so a start between its check and its wait still wakes.
      std::lock_guard lock(state_mutex);
      stopping.store(true);
    }
    state_cv.notify_all();
    halt_pipeline();
  }

  void runtime_main() {
    try {
      if (!publish(mic, std::make_unique<MicStream>(settings, audio))) return finish_thread();
      if (!publish(player, std::make_unique<BrainTTSPlayer>(settings, client->speech_source(), audio)))
        return finish_thread();
      player->start_monitor(hooks.on_monitor_warning);
      if (settings.echo_cancellation) {
        // At the rate and channels the microphone opened with, which a fallback may have changed.
        canceller = std::make_unique<EchoCanceller>(mic->format().sample_rate, mic->format().channels);
        // Broadcast speech goes to another program, not into the room the microphone hears, unless
        // it is monitored on the Listen output as well.
        if (!settings.is_broadcast() || settings.monitor) {
          auto played = std::make_shared<EchoReference>();
          player->set_echo_reference(played);
          canceller->add_reference(std::move(played));
        }
        mic->set_echo_canceller(canceller.get());
      }
      RecognitionHooks recognition{hooks.fresh_recognition_token, hooks.on_reconnecting};
      if (!publish(transcriber,
                   std::make_unique<DeepgramTranscriber>(
                       settings, *mic, ioc.get_executor(),
                       ReconnectPolicy::live(settings.recognition_give_up_s, settings.recognition_silence_s),
                       std::move(recognition)))) {
        return finish_thread();
      }
      auto built = std::make_unique<BrainDecisionEngine>(settings, *client, *player, on_log, ioc.get_executor());
      built->set_latency_callback(hooks.on_latency);
      built->set_played_callback(hooks.on_played);
      built->set_playback_lag(hooks.playback);
      if (canceller) {
        // The canceller outlives the engine (declared before it).
        built->set_echo_check([c = canceller.get()](double from_s, double to_s) { return c->echo_only(from_s, to_s); });
      }
      if (!publish(engine, std::move(built))) return finish_thread();
      {
        std::lock_guard lock(cleanup_mutex);
        if (halted) return finish_thread();
        mic->start();
      }
    } catch (const std::exception& e) {
      record_failure(e.what());
      return finish_thread();
    }
    {
      std::lock_guard lock(state_mutex);
      ready_flag = true;
    }
    state_cv.notify_all();

    std::exception_ptr run_error;
    bool run_done = false;
    asio::steady_timer device_check(ioc);
    asio::co_spawn(ioc, engine->run(*transcriber), [&](std::exception_ptr e) {
      run_error = e;
      run_done = true;
      device_check.cancel();
    });
    asio::co_spawn(ioc, watch_devices(device_check, run_done), asio::detached);
    ioc.run();
    halt_pipeline();
    close_out();
    engine->join_aux();
    if (run_error && !stopping.load()) record_failure(runtime::error_message(run_error));
    finish_thread();
  }

  // A device that went away fails the session; the engine's end ends the watch.
  asio::awaitable<void> watch_devices(asio::steady_timer& timer, const bool& run_done) {
    while (!run_done) {
      timer.expires_after(DEVICE_CHECK_INTERVAL);
      co_await timer.async_wait(runtime::kTuple);
      if (run_done) co_return;
      if (auto lost = lost_device()) {
        record_failure(*lost);
        engine->stop();
        co_return;
      }
    }
  }

  void finish_thread() {
    {
      std::lock_guard lock(state_mutex);
      thread_done = true;
    }
    state_cv.notify_all();
    tell_owner();
  }
};

BrainOnlyTranslator::BrainOnlyTranslator(BrainRuntimeSettings settings, AudioLayer& audio,
                                         TranslationLogCallback on_log, TranslatorHooks hooks)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(on_log), std::move(hooks), audio)) {}

BrainOnlyTranslator::~BrainOnlyTranslator() {
  // An owner that already stopped has closed everything; what is left is waiting for the thread.
  if (!impl_->stop_called.load()) stop();
  std::lock_guard lock(impl_->thread_mutex);
  // Every blocking call the runtime thread still waits for ends by its own deadline, and the
  // pipeline is halted, so this join is bounded.
  if (impl_->runtime.joinable()) impl_->runtime.join();
}

void BrainOnlyTranslator::start() {
  auto& s = *impl_;
  if (s.started.exchange(true)) throw std::runtime_error("The translator was already started");
  {
    std::lock_guard lock(s.cleanup_mutex);
    if (s.halted) throw std::runtime_error(kCouldNotStart);
  }
  s.client->ensure_session();
  bool halted = false;
  {
    std::lock_guard lock(s.cleanup_mutex);
    halted = s.halted;
    if (!halted) {
      std::lock_guard state_lock(s.state_mutex);
      s.thread_done = false;
    }
  }
  if (halted) {
    // A stop came while the session opened; it found nothing to close.
    s.close_out();
    throw std::runtime_error(kCouldNotStart);
  }
  {
    std::lock_guard lock(s.thread_mutex);
    s.runtime = std::thread([self = impl_] { self->runtime_main(); });
  }
  std::unique_lock lock(s.state_mutex);
  const bool woke = s.state_cv.wait_for(lock, READY_WAIT, [&] { return s.ready_flag || s.stopping.load(); });
  if (!woke || !s.ready_flag) throw std::runtime_error(s.failure.value_or(kCouldNotStart));
  if (s.failure && !s.failure->empty()) throw std::runtime_error(*s.failure);
  lock.unlock();
  safe_print("Tolkaris Brain-only audio runtime ready");
}

void BrainOnlyTranslator::raise_if_failed() const {
  std::lock_guard lock(impl_->state_mutex);
  if (impl_->failure && !impl_->failure->empty()) throw std::runtime_error(*impl_->failure);
}

void BrainOnlyTranslator::halt() noexcept { impl_->halt(); }

void BrainOnlyTranslator::stop() noexcept {
  auto& s = *impl_;
  s.stop_called.store(true);
  s.halt();
  s.close_out();
  std::unique_lock lock(s.state_mutex);
  s.state_cv.wait_for(lock, JOIN_WAIT, [&] { return s.thread_done; });
  const bool done = s.thread_done;
  lock.unlock();
  if (done) {
    std::lock_guard thread_lock(s.thread_mutex);
    if (s.runtime.joinable()) s.runtime.join();
  }
}

bool BrainOnlyTranslator::ready() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->ready_flag && !impl_->failure;
}

std::optional<std::string> BrainOnlyTranslator::error() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->failure;
}

bool BrainOnlyTranslator::runtime_finished() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->thread_done;
}

BrainRuntimeSettings& BrainOnlyTranslator::settings() { return impl_->settings; }

BrainClient& BrainOnlyTranslator::client() { return *impl_->client; }

}  // namespace tolkaris::engine
