#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_layer.h"

namespace tolkaris::engine {

// What the user hears of their own Broadcast: a second output (the Listen device) that plays every
// block the cable plays, at a gain of its own, without ever holding the cable back.
//
// offer() copies a block into a preallocated single-writer/single-reader queue and returns; a
// writer thread of the monitor's own plays the queue on its stream. The queue holds QUEUE_SECONDS:
// when it is full the offered block is dropped whole. When the monitor's device refuses a write
// (removed, server gone) or cannot be opened, the monitor stops for the rest of the session and
// drops everything offered. Each of these is reported once through `on_warning` (from the writer
// thread, or from the constructor for a device that cannot be opened) and printed once.
//
// Thread safety: offer() from one thread at a time (the player's); stop() from any thread, any number
// of times, bounded by one write of at most WRITE_BLOCK_MS plus the stream's play-out on close.
class SpeechMonitor {
 public:
  using WarningCallback = std::function<void(const std::string& warning)>;

  static constexpr double QUEUE_SECONDS = 1.0;
  // The most the writer hands the device at once; a stop waits at most this long for a write.
  static constexpr int WRITE_BLOCK_MS = 40;

  // The user-facing warnings of the live state.
  static constexpr std::string_view LOST_WARNING =
      "Monitoring stopped: the listening device was disconnected. The broadcast goes on.";
  static constexpr std::string_view UNAVAILABLE_WARNING =
      "Monitoring is off: the listening device could not be opened. The broadcast goes on.";
  static constexpr std::string_view BEHIND_WARNING =
      "Monitoring skipped some audio: the listening device fell behind. The broadcast goes on.";

  // Opens and starts the monitor's stream on `device` with `channels` at `sample_rate`; the blocks
  // offered carry `source_channels` interleaved (1 or 2). `gain` (clipped to 0..1) scales the
  // monitor only. Never throws for a device that fails: the monitor is then off and has warned.
  SpeechMonitor(AudioLayer& audio, OutputStreamParams params, int source_channels, double gain,
                WarningCallback on_warning = {});
  ~SpeechMonitor();
  SpeechMonitor(const SpeechMonitor&) = delete;
  SpeechMonitor& operator=(const SpeechMonitor&) = delete;

  // Queues one block of `frames` interleaved frames without waiting; `first_of_text` marks the first
  // block of a translation (its start is timed against the cable's). Drops the block when the queue
  // has no room for all of it or the monitor has stopped.
  void offer(const std::int16_t* samples, unsigned long frames, bool first_of_text = false) noexcept;
  // Ends the writer after its current write and closes the stream (what was written plays out).
  void stop() noexcept;

  // True while the monitor plays (its stream opened and no write has failed).
  [[nodiscard]] bool playing() const { return !failed_.load(std::memory_order_acquire); }
  // Seconds from the offer of a text's first block to the monitor's write of it, for the newest
  // text; none before the first. What the cable waits is the same write with no queue before it.
  [[nodiscard]] std::optional<double> last_start_delay() const;
  [[nodiscard]] unsigned long dropped_blocks() const { return dropped_.load(std::memory_order_relaxed); }

  // `samples` (interleaved, `from` channels) as `to` channels (the left channel, or duplicated),
  // scaled by `gain` with rounding and clipped to 16 bits, into `out` (resized).
  static void convert(std::span<const std::int16_t> samples, int from, int to, double gain,
                      std::vector<std::int16_t>& out);

 private:
  void run() noexcept;
  void warn_once(std::string_view warning, const std::string& detail) noexcept;
  [[nodiscard]] std::size_t queued() const;

  AudioLayer& audio_;
  const int source_channels_;
  const int channels_;
  const double gain_;
  const unsigned long write_frames_;
  WarningCallback on_warning_;
  std::shared_ptr<AudioStream> stream_;

  // The queue: samples in ring_, written at head_ by offer(), read at tail_ by the writer.
  std::vector<std::int16_t> ring_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  // Sample position (a head_ value) of the newest text's first block, and when it was offered.
  std::atomic<std::size_t> text_mark_{SIZE_MAX};
  std::atomic<double> text_offered_at_{0.0};
  std::atomic<double> last_start_delay_{-1.0};

  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<unsigned> warned_{0};  // one bit per kind of warning already told
  std::atomic<bool> wake_pending_{false};
  std::atomic<unsigned long> dropped_{0};
  std::counting_semaphore<> wake_{0};
  std::mutex stop_mutex_;
  std::thread writer_;
};

}  // namespace tolkaris::engine
