#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/hosted/hosted_proxy.h"
#include "api/state/session_registry.h"
#include "api/state/session_transcript.h"
#include "api/state/settings_state.h"
#include "engine/audio/audio_layer.h"
#include "engine/brain/playback_lag.h"
#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {
class BrainOnlyTranslator;
}

namespace tolkaris::api {

// A flag that is set once and never cleared; waiters wake when it is set.
class OneShotEvent {
 public:
  void set();
  [[nodiscard]] bool is_set() const;
  void wait() const;
  // True when the flag is set, at once or within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A session's mode as the local API names it: "testing" for Listen, "broadcasting" for Broadcast.
[[nodiscard]] std::string_view api_mode_name(engine::SessionMode mode);

// The engine's runtime settings for one session: mode, languages, quality and the resolved devices.
engine::BrainRuntimeSettings build_runtime_settings(const HostedEndpoint& hosted, const std::string& deepgram_url,
                                                    engine::SessionMode mode, const TranslationSettings& settings,
                                                    const std::string& auth_token,
                                                    const std::string& deepgram_access_token);

// "mm:ss" of whole elapsed seconds (each part at least two digits; minutes are not capped).
std::string format_elapsed(double seconds);

// The warning of a Broadcast that asked for monitoring on a machine with no Listen output to play it.
inline constexpr std::string_view MONITOR_WITHOUT_OUTPUT =
    "Monitoring is off: no speakers or headphones were found. The broadcast goes on.";

// One translation session: fetches the recognition token, runs a BrainOnlyTranslator on a thread
// of its own until stop() or the translator's end (which wakes the thread), and keeps the translation log (the last 100
// entries) and the session's transcript (SessionTranscript). While running, the status carries `behindMs` and
// `playbackRate`: how far the spoken translation is behind the speaker and how fast it plays. A fresh token is fetched
// again when the recognition service refuses the first one after a drop; the status carries `reconnecting` true (and
// only then) while the engine re-establishes recognition. A Broadcast with monitoring on carries `monitoring` true
// while its monitor plays and `monitorWarning` once the monitor had trouble (the session itself goes on; `warning`
// stays as it was). stop() halts the engine's capture, recognition link and playback on the caller's thread, then waits
// at most STOP_WAIT for the session thread, which closes the hosted session; a close-out that takes longer goes on in
// that thread, which the runner owns and its destructor joins. Thread safety: every public member may be called from
// any thread. The log and the error are guarded by the runner's lock; the error is written before `ready` is set. The
// owner keeps the runner until finished() (the session registry does) or lets its destructor wait for the thread.
class BrainOnlySessionRunner : public SessionRunnerBase {
 public:
  using WallClock = std::function<double()>;  // seconds since the Unix epoch

  static constexpr std::size_t LOG_CAPACITY = 100;
  static constexpr std::chrono::milliseconds STOP_WAIT{2000};

  // `audio` is the layer the session's streams are opened on; it outlives the runner.
  BrainOnlySessionRunner(HostedEndpoint hosted, std::string deepgram_url, engine::SessionMode mode,
                         TranslationSettings settings, std::string auth_token, engine::AudioLayer& audio,
                         WallClock clock = {}, std::shared_ptr<SessionTranscript> transcript = {});
  ~BrainOnlySessionRunner() override;
  BrainOnlySessionRunner(const BrainOnlySessionRunner&) = delete;
  BrainOnlySessionRunner& operator=(const BrainOnlySessionRunner&) = delete;

  // Starts the session thread and returns at once. Only the first call starts anything.
  void start() override;
  // Asks the session to end, halts its audio at once and waits for its thread at most STOP_WAIT.
  // Idempotent, never throws.
  void stop() override;
  [[nodiscard]] bool finished() const override;
  [[nodiscard]] Json status() const override;
  [[nodiscard]] Json translation_log() const override;

  // Waits for the engine to run, the session to fail or its thread to end.
  bool wait_ready(std::chrono::milliseconds timeout) const { return ready_.wait_for(timeout); }
  [[nodiscard]] std::optional<std::string> error() const;
  [[nodiscard]] engine::SessionMode mode() const { return mode_; }
  [[nodiscard]] const TranslationSettings& settings() const { return settings_; }
  // The session's whole log for export (the live log above keeps only the newest entries).
  [[nodiscard]] const std::shared_ptr<SessionTranscript>& transcript() const { return transcript_; }

  // The engine's log callback: appends a "spoken" or "translated" entry; empty texts are ignored.
  void append_log(const std::string& type, const std::string& text);
  // Adds `latencyMs` (whole milliseconds) to the newest "translated" entry with this text that has
  // none yet.
  void record_latency(const std::string& translation, double latency_ms);
  // True while the engine re-establishes a dropped recognition connection.
  void set_reconnecting(bool reconnecting) { reconnecting_.store(reconnecting); }
  // The Broadcast's monitor had trouble (SpeechMonitor's warnings); the cable goes on.
  void set_monitor_warning(const std::string& warning);

 private:
  void run();
  void fail(const std::string& message);
  [[nodiscard]] bool thread_alive() const;

  const HostedEndpoint hosted_;
  const std::string deepgram_url_;
  const engine::SessionMode mode_;
  const TranslationSettings settings_;
  const std::string auth_token_;
  engine::AudioLayer& audio_;
  const WallClock clock_;
  const double started_at_;

  OneShotEvent ready_;
  OneShotEvent stop_event_;
  OneShotEvent wake_;  // a stop, or the translator's failure or end
  std::atomic<bool> started_{false};
  std::atomic<bool> reconnecting_{false};

  mutable std::mutex lock_;  // the log, the error and the thread's end
  std::condition_variable thread_done_cv_;
  bool thread_running_ = false;
  // The session thread's translator while a stop may halt it (unless a stop came first); the
  // thread takes it back under the same lock, so it never outlives a halt in progress.
  std::mutex halt_mutex_;
  engine::BrainOnlyTranslator* halt_target_ = nullptr;
  std::thread thread_;
  std::optional<std::string> error_;
  std::deque<Json> log_;
  const std::shared_ptr<SessionTranscript> transcript_;
  const std::shared_ptr<engine::PlaybackLag> playback_;
  // A Broadcast asked to be heard on the Listen output too; the monitor's state and warning are
  // guarded by lock_.
  const bool monitor_requested_;
  bool monitor_stopped_ = false;
  std::optional<std::string> monitor_warning_;
};

}  // namespace tolkaris::api
