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

// One capture block: chunk_frames x channels interleaved signed 16-bit little-endian samples
// (1920 bytes at 48000 Hz mono).
using AudioBlock = std::string;

// Raised when every rung of the microphone fallback ladder failed.
inline constexpr std::string_view MIC_OPEN_FAILED =
    "Could not open the system microphone. Check Sound input settings and try again.";
// The session's failure once the microphone stopped delivering audio in the middle of it.
inline constexpr std::string_view MIC_DEVICE_LOST = "The microphone was disconnected. Reconnect it and start again.";

// The user's microphone as 20 ms blocks of 16-bit PCM, in capture order.
//
// The constructor opens (does not start) the input stream, falling back to the device's own rate,
// then to the automatic choice and the default input; it may rewrite `input_device_id` and
// `sample_rate` in the shared settings. Throws std::runtime_error with AUDIO_RUNTIME_UNAVAILABLE
// or MIC_OPEN_FAILED.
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

  MicStream(BrainRuntimeSettings& settings, AudioLayer& audio);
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
  // Bytes of one full block at the rate the stream was opened with.
  [[nodiscard]] std::size_t block_bytes() const { return block_bytes_; }
  // Blocks currently queued.
  [[nodiscard]] std::size_t queued_blocks() const;

  // Every block handed out passes through `canceller` first (on the consumer's thread); none: as
  // captured. Set before start(); the canceller outlives the stream's consumer.
  void set_echo_canceller(EchoCanceller* canceller) { echo_canceller_ = canceller; }

  // The automatic choice of an input device: the default input when it has input channels, else
  // the first non-virtual device with input channels, else none.
  std::optional<int> _find_input_device_index();
  // Re-reads the device list (without re-initialising the layer) and prints the outcome.
  void _refresh_portaudio_devices();

 private:
  std::unique_ptr<AudioStream> _open_current_stream();
  std::unique_ptr<AudioStream> _open_stream_with_fallback();
  void _callback(const std::int16_t* samples, unsigned long frames, unsigned status) noexcept;
  std::optional<AudioBlock> pop_block();
  void report_status();
  void check_device();

  BrainRuntimeSettings& settings_;
  AudioLayer& audio_;

  // Single-producer (callback) / single-consumer ring; slot i holds slot_bytes_[i] bytes at
  // ring_[i * block_bytes_]. Consumers (next_chunk, stop's discard) serialise on consumer_mutex_.
  std::vector<char> ring_;
  std::vector<std::size_t> slot_bytes_;
  std::size_t block_bytes_ = 0;
  std::size_t frame_bytes_ = 2;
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
