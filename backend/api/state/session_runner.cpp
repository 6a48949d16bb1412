/*
 * Runs one translation session on its own thread, from the token fetch to the close-out. start()
 * launches run(), which builds the translator with hooks back into the runner, publishes it as the
 * halt target and sleeps on wake_. stop() raises stop_event_, wakes that thread, halts the
 * published translator itself and waits a bounded time. The log, error and monitor state sit
 * behind lock_ and the halt pointer behind halt_mutex_, so status() does not wait for a halt in
 * progress.
 */
#include "api/state/session_runner.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "engine/audio/speech_monitor.h"
#include "engine/brain/brain_only_translator.h"
#include "engine/support/console.h"
#include "engine/support/perf_trace.h"
#include "engine/support/wall_clock.h"

namespace tolkaris::api {

void OneShotEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool OneShotEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void OneShotEvent::wait() const {
  std::unique_lock lock(mutex_);
  // The predicate makes a set() that came before the wait count, so the wake-up cannot be lost.
  cv_.wait(lock, [this] { return set_; });
}

bool OneShotEvent::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

std::string_view api_mode_name(engine::SessionMode mode) {
  return mode == engine::SessionMode::broadcast ? "broadcasting" : "testing";
}

engine::BrainRuntimeSettings build_runtime_settings(const HostedEndpoint& hosted, const std::string& deepgram_url,
                                                    engine::SessionMode mode, const TranslationSettings& settings,
                                                    const std::string& auth_token,
                                                    const std::string& deepgram_access_token) {
  engine::BrainRuntimeSettings rs;
  rs.hosted_api_url = hosted.base_url;
  rs.auth_token = auth_token;
  rs.mode = mode;
  rs.source_language = settings.text("fromLanguage");
  rs.target_language = settings.text("toLanguage");
  // Any other latencyMode text, an empty one included, selects higher quality.
  rs.quality_preference = settings.text("latencyMode") == "fast_interpreter" ? "faster" : "higher_quality";
  rs.app_version = hosted.app_version;
  rs.deepgram_access_token = deepgram_access_token;
  rs.deepgram_url = deepgram_url;
  rs.reuse_hosted_connections = hosted.brain_connections_reused;
  rs.input_device_id = settings.device_id("inputDeviceId");
  rs.output_device_id = settings.device_id("outputDeviceId");
  // Without all three conditions the monitor fields keep their defaults, so a Listen session never
  // gets a monitor from here.
  if (rs.is_broadcast() && settings.monitor_while_broadcasting() && settings.monitor_output) {
    rs.monitor = true;
    rs.monitor_device_id = settings.monitor_output;
    rs.monitor_volume = settings.monitor_volume();
  }
  rs.echo_cancellation = settings.flag("echoCancellation", true);
  return rs;
}

std::string format_elapsed(double seconds) {
  // Fractions are dropped: 3725.9 seconds gives 3725 and so "62:05". Negative, infinite or NaN
  // input gives "00:00", which also covers a wall clock set back during the session.
  const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
  return text;
}

// Members initialise in declaration order, and some depend on earlier ones: started_at_ calls
// clock_, and monitor_requested_ reads mode_ and settings_. Keep that order in the class.
BrainOnlySessionRunner::BrainOnlySessionRunner(HostedEndpoint hosted, std::string deepgram_url,
                                               engine::SessionMode mode, TranslationSettings settings,
                                               std::string auth_token, engine::AudioLayer& audio, WallClock clock,
                                               std::shared_ptr<SessionTranscript> transcript)
    : hosted_(std::move(hosted)),
      deepgram_url_(std::move(deepgram_url)),
      mode_(mode),
      settings_(std::move(settings)),
      auth_token_(std::move(auth_token)),
      audio_(audio),
      clock_(clock ? std::move(clock) : WallClock(engine::wall_clock_seconds)),
      started_at_(clock_()),
      transcript_(transcript ? std::move(transcript)
                             : std::make_shared<SessionTranscript>(engine::monotonic_seconds())),
      playback_(std::make_shared<engine::PlaybackLag>()),
      monitor_requested_(mode_ == engine::SessionMode::broadcast && settings_.monitor_while_broadcasting()) {
  // Settled before the thread exists, so the first running status already carries the warning and
  // no `monitoring` key.
  if (monitor_requested_ && !settings_.monitor_output) {
    monitor_stopped_ = true;
    monitor_warning_ = std::string(MONITOR_WITHOUT_OUTPUT);
  }
}

BrainOnlySessionRunner::~BrainOnlySessionRunner() {
  stop();
  // The stop halted the engine and cancelled its hosted calls, so what the thread still does is
  // the close-out, bounded by that call's own deadline; this join waits for at most that.
  if (thread_.joinable()) thread_.join();
}

void BrainOnlySessionRunner::start() {
  if (started_.exchange(true)) return;
  {
    std::lock_guard lock(lock_);
    // Set before the thread is created; otherwise a stop() or finished() call in between would
    // take the session for one that has ended.
    thread_running_ = true;
  }
  try {
    // std::thread throws when the system cannot create a thread. The flag is then taken back, so
    // stop() does not wait for a thread that never ran, and the failure is reported through
    // status().
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(lock_);
      thread_running_ = false;
    }
    fail(e.what());
  }
}

void BrainOnlySessionRunner::stop() {
  // Must come before halt_mutex_ is taken: run() tests this flag under that mutex, so a stop that
  // finds no halt target is still noticed there.
  stop_event_.set();
  wake_.set();
  {
    // Audio stops here, on the caller's thread: the hosted close-out, however slow, comes after it.
    std::lock_guard halt(halt_mutex_);
    if (halt_target_) halt_target_->halt();
  }
  std::unique_lock lock(lock_);
  // Returns at once when the thread never started or has already ended. The result is ignored,
  // because a slow close-out may outlast the wait.
  thread_done_cv_.wait_for(lock, STOP_WAIT, [this] { return !thread_running_; });
}

bool BrainOnlySessionRunner::finished() const { return !thread_alive(); }

bool BrainOnlySessionRunner::thread_alive() const {
  std::lock_guard lock(lock_);
  return thread_running_;
}

Json BrainOnlySessionRunner::status() const {
  bool alive = false;
  std::optional<std::string> error;
  {
    std::lock_guard lock(lock_);
    alive = thread_running_;
    error = error_;
  }
  // Turns false as soon as a stop is requested or an error is recorded, although the thread may
  // still be closing out. finished() is the test for the thread itself.
  const bool running = alive && !stop_event_.is_set() && !error;
  Json status{{"running", running},
              {"ready", running && ready_.is_set()},
              {"mode", running ? Json(std::string(api_mode_name(mode_))) : Json(nullptr)},
              {"error", error ? Json(*error) : Json(nullptr)},
              {"warning", nullptr}};
  // Present only while it holds, so every other status reads exactly as before.
  if (running && reconnecting_.load()) status["reconnecting"] = true;
  if (running && monitor_requested_) {
    // The first lock was released above; std::mutex is not recursive, so holding it until here
    // would deadlock.
    std::lock_guard lock(lock_);
    if (!monitor_stopped_) status["monitoring"] = true;
    if (monitor_warning_) status["monitorWarning"] = *monitor_warning_;
  }
  if (running) {
    const auto playback = playback_->read(engine::monotonic_seconds());
    // For example, 0.75 seconds behind is reported as 750, and a rate of 1.0493 as 1.05.
    status["behindMs"] = static_cast<long long>(std::llround(playback.behind_s * 1000.0));
    status["playbackRate"] = std::round(playback.rate * 100.0) / 100.0;
  }
  return status;
}

Json BrainOnlySessionRunner::translation_log() const {
  Json copy = Json::array();
  std::lock_guard lock(lock_);
  for (const auto& entry : log_) copy.push_back(entry);
  return copy;
}

std::optional<std::string> BrainOnlySessionRunner::error() const {
  std::lock_guard lock(lock_);
  return error_;
}

void BrainOnlySessionRunner::append_log(const std::string& type, const std::string& text) {
  if (text.empty()) return;
  const double now = clock_();
  const auto epoch_ms = static_cast<long long>(std::floor(now * 1000.0));
  const std::string timestamp = format_elapsed(now - started_at_);
  // The transcript is timed by the monotonic clock, while the live log uses the wall clock for its
  // timestamp and id.
  transcript_->add(type, text, engine::monotonic_seconds());
  std::lock_guard lock(lock_);
  // A third entry of type "spoken" at 1700000000.5 seconds gets the id "spoken-3-1700000000500".
  // The middle number comes from the current log size, so it stays at 101 once the log is full.
  Json entry{{"id", type + "-" + std::to_string(log_.size() + 1) + "-" + std::to_string(epoch_ms)},
             {"type", type},
             {"timestamp", timestamp},
             {"text", text}};
  log_.push_back(std::move(entry));
  while (log_.size() > LOG_CAPACITY) log_.pop_front();
}

void BrainOnlySessionRunner::record_latency(const std::string& translation, double latency_ms) {
  if (!std::isfinite(latency_ms) || latency_ms < 0) return;
  std::lock_guard lock(lock_);
  // Searched from the newest entry because the same sentence can occur more than once. If the
  // entry has already left the log, the latency is dropped.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if ((*it)["type"] == "translated" && (*it)["text"] == translation && !it->contains("latencyMs")) {
      (*it)["latencyMs"] = static_cast<long long>(std::llround(latency_ms));
      return;
    }
  }
}

void BrainOnlySessionRunner::set_monitor_warning(const std::string& warning) {
  std::lock_guard lock(lock_);
  monitor_warning_ = warning;
  // Falling behind skips some audio; anything else ends the monitor for the session.
  if (warning != engine::SpeechMonitor::BEHIND_WARNING) monitor_stopped_ = true;
}

void BrainOnlySessionRunner::fail(const std::string& message) {
  {
    std::lock_guard lock(lock_);
    error_ = message;
  }
  // Releases wait_ready() callers on failure too. status() still reports ready as false, since a
  // recorded error makes `running` false.
  ready_.set();
  engine::safe_print("BRAIN SESSION ERROR:", message);
}

void BrainOnlySessionRunner::run() {
  std::unique_ptr<engine::BrainOnlyTranslator> translator;
  try {
    // Fetched before the translator is built, so a refused token ends in the catch below with no
    // translator to close.
    const std::string recognition_token = fetch_speech_recognition_token(hosted_, 900, auth_token_);
    // The runner outlives the translator (this thread owns it and the destructor joins this
    // thread), so its callbacks may name the runner directly.
    translator = std::make_unique<engine::BrainOnlyTranslator>(
        build_runtime_settings(hosted_, deepgram_url_, mode_, settings_, auth_token_, recognition_token), audio_,
        [this](const std::string& type, const std::string& text) { append_log(type, text); },
        engine::TranslatorHooks{
            [hosted = hosted_, token = auth_token_] { return fetch_speech_recognition_token(hosted, 900, token); },
            [this](bool reconnecting) { set_reconnecting(reconnecting); },
            [this](const std::string& translation, double latency_ms) { record_latency(translation, latency_ms); },
            [transcript = transcript_](const engine::PlayedUnit& unit) {
      // This hook shares ownership of the transcript, and adds times to units that were played.
      transcript->set_times(unit.translation, unit.source_start_s, unit.source_end_s, unit.speech_start_s,
                            unit.speech_end_s);
            },
            playback_, [this](const std::string& warning) { set_monitor_warning(warning); }, [this] { wake_.set(); }});
    bool stopped = false;
    {
      // Checked and published under one lock: a stop either sees the translator or is seen here.
      std::lock_guard halt(halt_mutex_);
      stopped = stop_event_.is_set();
      if (!stopped) halt_target_ = translator.get();
    }
    if (!stopped) {
      translator->start();
      ready_.set();
      // Woken by a stop, or by the translator when it fails or its runtime ends.
      wake_.wait();
      // Turns a failure inside the translator into an exception here, so it takes the same path to
      // fail() as a failed start.
      translator->raise_if_failed();
    }
  } catch (const std::exception& e) {
    // A stop during the start makes the start give up; that is the end asked for, not a failure.
    if (!stop_event_.is_set()) fail(e.what());
  } catch (...) {
    // Covers exceptions that carry no message; letting one leave the thread function would
    // terminate the process.
    if (!stop_event_.is_set()) fail("Brain session failed");
  }
  {
    // Waits for a halt in progress and withdraws the pointer before the translator is destroyed,
    // so stop() cannot reach a dead object.
    std::lock_guard halt(halt_mutex_);
    halt_target_ = nullptr;
  }
  // Reached after failures as well, since the translator is declared outside the try block. It is
  // null when the token fetch or the construction threw.
  if (translator) translator->stop();
  translator.reset();
  // A start still waiting for this session (one stopped while it started) need not wait further.
  ready_.set();
  {
    std::lock_guard lock(lock_);
    // Cleared last, because finished() then reports true and the registry may release the runner.
    // The destructor's join keeps the members alive for the notify that follows.
    thread_running_ = false;
  }
  thread_done_cv_.notify_all();
}

}  // namespace tolkaris::api
