#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/audio/brain_tts_player.h"
#include "engine/brain/brain_client.h"
#include "engine/brain/playback_lag.h"
#include "engine/brain/prefetched_speech.h"
#include "engine/brain/self_speech.h"
#include "engine/recognition/deepgram_transcriber.h"
#include "engine/support/runtime_settings.h"
#include "engine/support/runtime_tasks.h"

namespace tolkaris::engine {

// The owner's log callback: an entry type ("spoken" or "translated") and its text.
using TranslationLogCallback = std::function<void(const std::string& type, const std::string& text)>;
// Called once per spoken unit with its translation and the delay, in milliseconds, from the end of
// its last word on the audio clock to the first sample of its speech written to the output device.
// Called on the auxiliary thread that plays the unit.
using LatencyCallback = std::function<void(const std::string& translation, double latency_ms)>;

// One unit as it was heard: its source text and translation with their times (monotonic seconds):
// the source speech from its first to its last word (none when the source cannot tell), and the
// translated speech from its first sample written to the end of its playback.
struct PlayedUnit {
  std::string source;
  std::string translation;
  std::optional<double> source_start_s;
  std::optional<double> source_end_s;
  double speech_start_s = 0.0;
  double speech_end_s = 0.0;
  unsigned long output_gaps = 0;  // times the output ran dry in the middle of its speech
};
// Called once per unit whose speech played (also when the player was stopped in the middle), on
// the auxiliary thread that played it.
using PlayedCallback = std::function<void(const PlayedUnit& unit)>;

// Between recognition and speech: every transcript snapshot becomes at most one transcript event
// to the hosted brain, whose decision either waits or commits a translation unit. Committed units
// are queued; one worker plays them in commit order, one at a time, never overlapping. While a unit
// plays, the translations and speech of the next `speech_lookahead` units are already fetched, and
// their log entries made in commit order as soon as their translations are in; with a look-ahead of
// 0 each unit is translated, logged and played to its end before the next. Past the catch-up
// target behind the speaker, speech plays faster (PlaybackLag); no unit is ever skipped.
//
// Queue: the translation queue is unbounded, first in first out, one consumer; the look-ahead
// holds at most `speech_lookahead` units beside the one playing.
// Thread safety: run() and everything it starts run on `executor` (single-threaded); stop() may be
// called from any thread, any number of times. The executor's context must outlive the engine.
// Blocking calls run on auxiliary threads; join_aux() waits for them.
class BrainDecisionEngine {
 public:
  static constexpr std::chrono::milliseconds EVENT_CALL_TIMEOUT{1250};
  static constexpr std::chrono::milliseconds EVENT_WAIT{1400};
  static constexpr std::size_t EVENT_WORDS = 80;

  // Instrumentation for benchmarks: called with a point name ("event_request", "event_answer",
  // "commit", "translate_request") at the moment the engine reaches it. Any thread.
  using Probe = std::function<void(std::string_view point)>;

  BrainDecisionEngine(BrainRuntimeSettings& settings, BrainClient& client, BrainTTSPlayer& player,
                      TranslationLogCallback on_log, boost::asio::any_io_executor executor);
  ~BrainDecisionEngine();
  BrainDecisionEngine(const BrainDecisionEngine&) = delete;
  BrainDecisionEngine& operator=(const BrainDecisionEngine&) = delete;

  // Runs the snapshot loop over `source` and the translation worker until one fails or stop() is
  // called; then stops both, waits for them and rethrows the failure, if any. Run once.
  boost::asio::awaitable<void> run(SnapshotSource& source);
  // Clears `running`, wakes every wait of both tasks and stops the snapshot source.
  void stop();
  [[nodiscard]] bool running() const { return running_.load(); }
  // Waits for every blocking call handed to an auxiliary thread (call once run() has ended).
  void join_aux() { aux_.join_all(); }

  void set_probe(Probe probe) { probe_ = std::move(probe); }
  // Set before run().
  void set_latency_callback(LatencyCallback on_latency) { on_latency_ = std::move(on_latency); }
  void set_played_callback(PlayedCallback on_played) { on_played_ = std::move(on_played); }
  // Whether the microphone heard nothing but the session's own speech between two capture moments
  // (monotonic seconds): a unit whose words were all captured in such a span is that speech coming
  // back, whatever language the recogniser heard it in. Asked while the loop guard is on. Set before run().
  using EchoCheck = std::function<bool(double from_s, double to_s)>;
  void set_echo_check(EchoCheck echo_only) { echo_only_ = std::move(echo_only); }
  // The delay and rate of playback; shared with whoever shows them (any thread). Set before run().
  void set_playback_lag(std::shared_ptr<PlaybackLag> lag) {
    if (!lag) return;
    lag_ = std::move(lag);
    lag_->configure(catch_up_settings(settings_));
  }
  [[nodiscard]] const std::shared_ptr<PlaybackLag>& playback_lag() const { return lag_; }
  // The catch-up settings that follow from the runtime settings.
  static CatchUpPolicy::Settings catch_up_settings(const BrainRuntimeSettings& settings);

  // The decision of a transcript event answer: a copy of `decision` when it is an object whose type
  // is "wait" or "commit_translation_unit" (after normalising), else {"type": "wait"}.
  static nlohmann::json decision_from_payload(const nlohmann::json& payload);

  // Read on the executor (or after run() has ended).
  [[nodiscard]] long event_seq() const { return event_seq_; }
  [[nodiscard]] double emitted_audio_end() const { return emitted_audio_end_; }
  [[nodiscard]] double latest_audio_end() const { return latest_audio_end_; }

 private:
  boost::asio::awaitable<void> snapshot_loop(SnapshotSource& source);
  struct Slot;
  boost::asio::awaitable<void> translation_worker();
  std::shared_ptr<Slot> start_slot();
  void start_playback(const std::shared_ptr<Slot>& slot);
  // Tells the catch-up when speech not committed yet was last heard.
  void publish_hearing() const;
  void publish_waiting(const std::deque<std::shared_ptr<Slot>>& ahead) const;
  boost::asio::awaitable<void> send_transcript_event(const std::string& local_decision,
                                                     const std::vector<WordTokenPtr>& words);
  void probe(std::string_view point) const {
    if (probe_) probe_(point);
  }

  BrainRuntimeSettings& settings_;
  BrainClient& client_;
  BrainTTSPlayer& player_;
  TranslationLogCallback on_log_;
  boost::asio::any_io_executor executor_;
  Probe probe_;
  LatencyCallback on_latency_;
  PlayedCallback on_played_;
  EchoCheck echo_only_;
  std::shared_ptr<PlaybackLag> lag_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<SnapshotSource*> source_{nullptr};
  runtime::Waits waits_;
  runtime::AuxThreads aux_;

  double latest_audio_end_ = 0.0;
  double emitted_audio_end_ = 0.0;
  double heard_at_ = 0.0;  // first transcript event since the last commit (monotonic seconds; 0: none)
  long event_seq_ = 0;
  // The accepted unit ids as 64-bit hashes, sorted: a long session's memory of them stays small.
  std::vector<std::size_t> seen_units_;
  struct Unit {
    std::string id;
    std::string text;
    double audio_end = 0.0;             // the end of its last word on the audio clock
    std::optional<double> spoken_from;  // its first and last word's capture (monotonic seconds)
    std::optional<double> spoken_at;
  };
  // How long the unit's source speech ran (0: unknown).
  static double source_seconds(const Unit& unit) {
    return unit.spoken_from && unit.spoken_at ? std::max(0.0, *unit.spoken_at - *unit.spoken_from) : 0.0;
  }
  std::deque<Unit> translation_queue_;
  // What the session played lately, while the loop guard is on.
  SelfSpeech self_speech_;
};

}  // namespace tolkaris::engine
