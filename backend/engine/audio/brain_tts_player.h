#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_layer.h"
#include "engine/audio/echo_reference.h"
#include "engine/audio/speech_monitor.h"
#include "engine/net/http_client.h"
#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

// The session's failure once its output device went away while speech played.
inline constexpr std::string_view OUTPUT_DEVICE_LOST =
    "The audio output device was disconnected. Reconnect it and start again.";

// Plays synthesized speech, one text at a time, on the session's output device while it streams in.
//
// The speech stream is raw float32 little-endian mono PCM at `output_sample_rate`; it is played as
// signed 16-bit samples (duplicated to both channels on a stereo device) as it arrives, after a
// short lead of silence, on an output stream that keeps SPEECH_OUTPUT_LATENCY_SECONDS queued.
// Construction throws std::runtime_error with AUDIO_RUNTIME_UNAVAILABLE when the layer is missing.
//
// Opening an output stream costs tens of milliseconds on a sound server, so the stream stays open
// between the texts of a session: a play() that ends normally leaves it running (what was written
// plays out), the next play() writes on it, and it is closed after `idle_close` without a play, on
// stop() and whenever a play fails. A zero `idle_close` closes it after every text.
//
// Thread safety: play() from one thread at a time (it blocks until the device has taken the last
// samples); stop() from any thread, any number of times. After stop(), play() returns at once.
class BrainTTSPlayer {
 public:
  // Opens the speech stream of a text; throws on refusal or network failure. In production this is
  // the session's hosted brain (BrainClient::speech_source).
  using SpeechSource = std::function<std::unique_ptr<net::HttpStream>(const std::string& text)>;

  // The most speech read (and written) at a time; a read takes what has arrived, up to this.
  static constexpr std::size_t READ_BLOCK_BYTES = 8192;
  // Silence written before the first samples of each text. Speech streamed at real time arrives
  // just as it is due; this much in hand keeps a late piece from starving the output.
  static constexpr std::chrono::milliseconds LEAD_IN{40};
  static constexpr std::chrono::milliseconds IDLE_CLOSE{4000};

  BrainTTSPlayer(BrainRuntimeSettings& settings, SpeechSource source, AudioLayer& audio,
                 std::chrono::milliseconds idle_close = IDLE_CLOSE);
  ~BrainTTSPlayer();
  BrainTTSPlayer(const BrainTTSPlayer&) = delete;
  BrainTTSPlayer& operator=(const BrainTTSPlayer&) = delete;

  // Asks for the speech of `text` and plays it to the end. Returns when the device has taken the last
  // samples (or, with a zero idle_close, when they have played) or the player was stopped; throws
  // when the request or the playback fails. `on_first_write` is called on this thread just before
  // the first samples of the speech go to the output device.
  void play(const std::string& text, const std::function<void()>& on_first_write = {});
  // Asks for the speech of `text` without playing it (the look-ahead fetches it early); throws as
  // play() does. Returns none once the player is stopped.
  std::unique_ptr<net::HttpStream> open_speech(const std::string& text);
  // Plays a speech stream already asked for at `asked_at` (monotonic seconds) to its end, like play().
  // The stream is closed on return.
  void play_stream(std::unique_ptr<net::HttpStream> response, const std::function<void()>& on_first_write,
                   double asked_at);
  // In broadcast with `monitor` set: opens the monitor on `monitor_device_id` at `monitor_volume`, so
  // every block the cable plays from now on also plays there (SpeechMonitor). Nothing otherwise, or
  // once stopped. A monitor that cannot open or later fails reports through `on_warning`, once.
  void start_monitor(SpeechMonitor::WarningCallback on_warning);
  // How many times, over every text played so far, the output ran dry in the middle of the speech
  // (the listener heard a gap). Any thread.
  [[nodiscard]] unsigned long output_gaps() const { return output_gaps_.load(std::memory_order_acquire); }
  // The monitor, while the session has one; for its figures.
  [[nodiscard]] const SpeechMonitor* monitor() const { return monitor_.get(); }

  // Ends a playback in progress after its current write (closing its speech stream, so a read that
  // waits for the service returns at once) and makes later play() calls return at once.
  void stop() noexcept;

  // A write to a started output stream failed: its device went away (unplugged, or its sound-server
  // module removed). The play() that met it raised as usual. Any thread may read it.
  [[nodiscard]] bool output_lost() const { return output_lost_.load(std::memory_order_acquire); }

  // Every block written to the output from now on is also pushed to `reference`, stamped with the
  // moment it will be heard (as far as the output can tell; else when it was handed over), for the
  // echo canceller. Set before the first play().
  void set_echo_reference(std::shared_ptr<EchoReference> reference) { echo_reference_ = std::move(reference); }

  // The chosen output device (none: the layer's default output) and its channel count (1 or 2).
  [[nodiscard]] std::optional<int> output_device() const { return output_device_; }
  [[nodiscard]] int output_channels() const { return output_channels_; }

  // The automatic choice of an output device for a mode: the first virtual output in broadcast,
  // otherwise the first non-virtual output whose name speaks of headphones, else the first
  // non-virtual output; none when nothing fits.
  static std::optional<int> find_output_device_index(AudioLayer& audio, SessionMode mode);

  // Clips to [-1, 1], scales by 32767 with truncation, and duplicates each sample to both channels
  // when `channels` is 2.
  static std::vector<std::int16_t> prepare_output_samples(std::span<const float> samples, int channels);

 private:
  void choose_output_device();
  // The kept stream, or a newly opened and started one.
  std::shared_ptr<AudioStream> take_output();
  void close_idle_streams();
  // The one place a block of speech goes to the outputs (stream_mutex_ held). `first_of_text` marks
  // a text's first block.
  // `resumed`: the stream may have run dry before this block (a text's first, or after a gap).
  void deliver(AudioStream& stream, const std::int16_t* samples, unsigned long frames, bool first_of_text,
               bool resumed);

  BrainRuntimeSettings& settings_;
  SpeechSource source_;
  AudioLayer& audio_;
  std::optional<int> output_device_;
  int output_channels_ = 2;

  const std::chrono::milliseconds idle_close_;
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> output_lost_{false};
  std::atomic<unsigned long> output_gaps_{0};
  // Guards current_stream_, current_response_, kept_stream_, kept_until_ and every write to a stream.
  std::mutex stream_mutex_;
  std::shared_ptr<AudioStream> current_stream_;
  // The speech being read; stop() closes it so a read waiting for the service returns at once.
  std::shared_ptr<net::HttpStream> current_response_;
  std::shared_ptr<AudioStream> kept_stream_;  // open and running between two texts
  std::chrono::steady_clock::time_point kept_until_{};
  std::condition_variable idle_wake_;
  std::thread idle_closer_;                 // closes the kept stream once idle_close_ has passed
  std::unique_ptr<SpeechMonitor> monitor_;  // set once, under stream_mutex_, before the first play
  std::shared_ptr<EchoReference> echo_reference_;
};

}  // namespace tolkaris::engine
