#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/audio_layer.h"
#include "engine/audio/echo_canceller.h"
#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

// One capture block: block_frames x channels interleaved signed 16-bit samples (960 at 48000 Hz
// mono, 20 ms).
using AudioBlock = std::vector<std::int16_t>;

// What the microphone actually opened, which a fallback may have made differ from the settings.
struct CaptureFormat {
  std::optional<int> device;  // none: the sound system's default input
  int sample_rate = 48000;
  int channels = 1;
  int block_frames = 960;
  [[nodiscard]] double samples_per_second() const { return static_cast<double>(sample_rate) * channels; }
};

// Raised when every rung of the microphone fallback ladder failed.
inline constexpr std::string_view MIC_OPEN_FAILED =
    "Could not open the system microphone. Check Sound input settings and try again.";
// The session's failure once the microphone stopped delivering audio in the middle of it.
inline constexpr std::string_view MIC_DEVICE_LOST = "The microphone was disconnected. Reconnect it and start again.";

// The user's microphone as 20 ms blocks of 16-bit PCM, in capture order.
//
// The constructor opens (does not start) the input stream, falling back to the device's own rate,
// then to the automatic choice and the default input; format() tells what it settled on (the
// settings are only read). Throws std::runtime_error with AUDIO_RUNTIME_UNAVAILABLE or
// MIC_OPEN_FAILED.
//
// Queue: a preallocated ring of QUEUE_BLOCKS blocks filled by the capture callback. When it is full
// the newest block is dropped; the queued blocks stay, in order.
//
// Thread safety: construction and start() on one thread; next_chunk() from one consumer thread at a
// time; stop() from any thread, any number of times.
class MicStream {
 public:
  static constexpr std::size_t QUEUE_BLOCKS = 500;
  static constexpr std::chrono::milliseconds STOP_POLL{200};
  // A running device calls back every block period even in silence; a started stream whose callback
  // has not run for this long has lost its device (unplugged, or its sound-server module removed).
  static constexpr std::chrono::milliseconds DEVICE_SILENCE_LIMIT{3000};

  MicStream(const BrainRuntimeSettings& settings, AudioLayer& audio);
  ~MicStream();
  MicStream(const MicStream&) = delete;
  MicStream& operator=(const MicStream&) = delete;

  // Starts capture; blocks begin to arrive.
  void start();
  // Sets the stop flag, closes the stream and discards queued blocks. Idempotent, never throws.
  void stop() noexcept;
  [[nodiscard]] bool stopped() const { return stop_flag_.load(std::memory_order_acquire); }

  // The next block in capture order. Blocks until one arrives; nullopt once stop() has been called
  // (at the latest one block period after it). While the queue is empty the caller sleeps until the
  // next block is due rather than polling. Prints a "BRAIN MIC STATUS:" line for conditions the audio
  // layer reported since the previous call.
  std::optional<AudioBlock> next_chunk();
  // As next_chunk(), but gives up after `timeout` with nullopt while not stopped.
  std::optional<AudioBlock> next_chunk_for(std::chrono::milliseconds timeout);

  // The device stopped delivering audio while capture ran; noticed by the consumer's calls, at the
  // latest DEVICE_SILENCE_LIMIT plus one STOP_POLL after the last callback. Any thread may read it.
  [[nodiscard]] bool device_lost() const { return device_lost_.load(std::memory_order_acquire); }

  // Blocks dropped because the queue was full, since construction.
  [[nodiscard]] std::uint64_t dropped_blocks() const { return dropped_.load(std::memory_order_relaxed); }
  // The device, rate and block size the stream was opened with. Fixed after construction.
  [[nodiscard]] const CaptureFormat& format() const { return format_; }
  // Bytes of one full block at the rate the stream was opened with.
  [[nodiscard]] std::size_t block_bytes() const { return block_samples_ * sizeof(std::int16_t); }
  // Blocks currently queued.
  [[nodiscard]] std::size_t queued_blocks() const;

  // Every block handed out passes through `canceller` first (on the consumer's thread); none: as
  // captured. Set before start(); the canceller outlives the stream's consumer.
  void set_echo_canceller(EchoCanceller* canceller) { echo_canceller_ = canceller; }

  // The automatic choice of an input device: the default input when it has input channels, else
  // the first non-virtual device with input channels, else none.
  std::optional<int> find_input_device_index();
  // Re-reads the device list (without re-initialising the layer) and prints the outcome.
  void refresh_devices();

 private:
  // Opens `device` at the settings' rate, or at the device's own rate when it refuses that one;
  // fills format_ with what was opened.
  std::unique_ptr<AudioStream> open_on_device(std::optional<int> device);
  // The preferred device, then the automatic choice, then the default input; MIC_OPEN_FAILED after all.
  std::unique_ptr<AudioStream> open_with_fallback();
  // The capture callback: copies the block into the ring, or counts it dropped when the ring is full.
  void on_captured(const std::int16_t* samples, unsigned long frames, unsigned status) noexcept;
  std::optional<AudioBlock> pop_block();
  void report_status();
  void check_device();

  const BrainRuntimeSettings& settings_;
  AudioLayer& audio_;
  CaptureFormat format_;

  // Single-producer (callback) / single-consumer ring; slot i holds slot_samples_[i] samples at
  // ring_[i * block_samples_]. Consumers (next_chunk, stop's discard) serialise on consumer_mutex_.
  std::vector<std::int16_t> ring_;
  std::vector<std::size_t> slot_samples_;
  std::size_t block_samples_ = 0;
  std::size_t frame_samples_ = 1;
  std::atomic<std::size_t> write_pos_{0};
  std::atomic<std::size_t> read_pos_{0};
  mutable std::mutex consumer_mutex_;

  // The capture block's duration, and when the consumer expects the next block (consumer only).
  std::chrono::microseconds block_period_{20000};
  std::chrono::steady_clock::time_point next_block_due_{};

  std::atomic<bool> stop_flag_{false};
  std::atomic<unsigned> pending_status_{0};
  std::atomic<std::uint64_t> dropped_{0};
  // Callbacks since start (producer), and when the consumer last saw the count move (consumer only).
  std::atomic<std::uint64_t> callbacks_{0};
  std::uint64_t callbacks_seen_ = 0;
  std::chrono::steady_clock::time_point callbacks_moved_at_{};
  std::atomic<bool> started_{false};
  std::atomic<bool> device_lost_{false};
  std::mutex stop_mutex_;
  std::unique_ptr<AudioStream> stream_;
  EchoCanceller* echo_canceller_ = nullptr;
};

}  // namespace tolkaris::engine
