#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio/audio_layer.h"
#include "engine/brain/brain_client.h"
#include "engine/brain/brain_decision_engine.h"
#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

// What the owner learns of a live session beyond its log, and what it lends it. Any may be empty.
struct TranslatorHooks {
  // A fresh recognition token when the service refuses the current one (blocking; throws on failure).
  std::function<std::string()> fresh_recognition_token;
  // True while a dropped recognition connection is being re-established; runtime thread.
  std::function<void(bool reconnecting)> on_reconnecting;
  // Each spoken unit's delay (see LatencyCallback); auxiliary thread.
  LatencyCallback on_latency;
  // Each played unit with its times (see PlayedCallback); auxiliary thread.
  PlayedCallback on_played;
  // Where the engine publishes how far behind it plays and at what rate; none: kept inside.
  std::shared_ptr<PlaybackLag> playback;
  // A Broadcast's monitor could not open, fell behind or lost its device (the cable goes on); each
  // kind once. Runtime or monitor thread.
  std::function<void(const std::string& warning)> on_monitor_warning;
  // The session has failed or its runtime thread has ended: raise_if_failed() tells which. Called
  // on the runtime thread, possibly more than once; it must not call back into the translator.
  std::function<void()> on_ended;
};

// Runs one live translation session: opens the hosted brain session, builds the microphone, the
// speech player, the transcriber and the decision engine on a runtime thread of its own, reports
// when the pipeline runs or has failed, and releases everything exactly once.
//
// A device that goes away mid-session (no capture, or the output refuses speech) fails the session;
// the runtime thread watches for it every DEVICE_CHECK_INTERVAL.
//
// Use: construct with the session's settings and a log callback, start(), wait for the
// `on_ended` hook (or a stop of your own), raise_if_failed(), then stop(). A translator is used once.
//
// Thread safety: start() from the owner's thread; everything else from any thread. `on_log` is
// called on the runtime thread, so it guards its own data.
class BrainOnlyTranslator {
 public:
  static constexpr std::chrono::seconds READY_WAIT{5};
  static constexpr std::chrono::seconds JOIN_WAIT{3};
  static constexpr std::chrono::milliseconds DEVICE_CHECK_INTERVAL{200};

  // `settings` is kept by the translator and shared by reference with every component (the
  // microphone may rewrite its input device and sample rate). `audio` is the audio layer the
  // microphone and the player open their streams on; it outlives the translator. `on_log` may be
  // empty. No I/O happens here.
  // A dropped recognition connection is re-established for up to `recognition_give_up_s` of the
  // settings before the session fails.
  BrainOnlyTranslator(BrainRuntimeSettings settings, AudioLayer& audio, TranslationLogCallback on_log = {},
                      TranslatorHooks hooks = {});
  // Stops the translator unless stop() already ran, then joins the runtime thread: with the
  // pipeline halted, its last blocking calls end by their own deadlines.
  ~BrainOnlyTranslator();
  BrainOnlyTranslator(const BrainOnlyTranslator&) = delete;
  BrainOnlyTranslator& operator=(const BrainOnlyTranslator&) = delete;

  // Opens the hosted session, starts the runtime thread and waits (at most READY_WAIT) until the
  // microphone runs. Throws std::runtime_error with the user-facing message on failure.
  void start();
  // Throws the runtime's failure once there is one; returns at once otherwise.
  void raise_if_failed() const;
  // Any thread, bounded, never throws: stops the engine, the recognition link, the microphone and
  // the player (each once), ends every hosted call in progress but the close-out, and wakes a
  // start() in progress (which then raises). From its return no audio is captured, sent or played.
  void halt() noexcept;
  // halt(), then closes the hosted session (once, bounded by the close call's deadline), then waits
  // at most JOIN_WAIT for the runtime thread and joins it once it has ended. Never throws.
  void stop() noexcept;

  [[nodiscard]] bool ready() const;
  [[nodiscard]] std::optional<std::string> error() const;
  // True once the runtime thread has ended (or was never started).
  [[nodiscard]] bool runtime_finished() const;

  [[nodiscard]] BrainRuntimeSettings& settings();
  [[nodiscard]] BrainClient& client();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolkaris::engine
