#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/audio/audio_layer.h"
#include "engine/brain/brain_client.h"
#include "engine/net/http_client.h"
#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

// The session's failure once its output device went away while speech played.
inline constexpr std::string_view OUTPUT_DEVICE_LOST =
    "The audio output device was disconnected. Reconnect it and start again.";

// Plays synthesized speech, one text at a time, on the session's output device while it streams in.
//
// The speech stream is raw float32 little-endian mono PCM at `output_sample_rate`; it is played as
// signed 16-bit samples (duplicated to both channels on a stereo device), block by block.
// Construction throws std::runtime_error with AUDIO_RUNTIME_UNAVAILABLE when the layer is missing.
//
// Thread safety: play() from one thread at a time (it blocks until the speech has played);
// stop() from any thread, any number of times. After stop(), play() returns at once.
class BrainTTSPlayer {
 public:
  // Opens the speech stream of a text; throws on refusal or network failure. In production this is
  // BrainClient::open_tts.
  using SpeechSource = std::function<std::unique_ptr<net::HttpStream>(const std::string& text)>;

  static constexpr std::size_t READ_BLOCK_BYTES = 8192;

  // Speech from the session's hosted brain (BrainClient::open_tts).
  BrainTTSPlayer(BrainRuntimeSettings& settings, BrainClient& client, AudioLayer& audio)
      : BrainTTSPlayer(settings, [&client](const std::string& text) { return client.open_tts(text); }, audio) {}
  BrainTTSPlayer(BrainRuntimeSettings& settings, SpeechSource source, AudioLayer& audio);
  ~BrainTTSPlayer();
  BrainTTSPlayer(const BrainTTSPlayer&) = delete;
  BrainTTSPlayer& operator=(const BrainTTSPlayer&) = delete;

  // Asks for the speech of `text` and plays it to the end. Returns when it has played or the player
  // was stopped; throws when the request or the playback fails.
  void play(const std::string& text);
  // Ends a playback in progress after its current write and makes later play() calls return at once.
  void stop() noexcept;

  // A write to a started output stream failed: its device went away (unplugged, or its sound-server
  // module removed). The play() that met it raised as usual. Any thread may read it.
  [[nodiscard]] bool output_lost() const { return output_lost_.load(std::memory_order_acquire); }

  // The chosen output device (none: the layer's default output) and its channel count (1 or 2).
  [[nodiscard]] std::optional<int> output_device() const { return output_device_; }
  [[nodiscard]] int output_channels() const { return output_channels_; }

  // The automatic choice of an output device for a mode: the first virtual output in "broadcast",
  // otherwise the first non-virtual output whose name speaks of headphones, else the first
  // non-virtual output; none when nothing fits.
  static std::optional<int> _find_output_device_index(AudioLayer& audio, const std::string& mode);

  // Clips to [-1, 1], scales by 32767 with truncation, and duplicates each sample to both channels
  // when `channels` is 2.
  static std::vector<std::int16_t> _prepare_output_samples(std::span<const float> samples, int channels);

 private:
  void choose_output_device();

  BrainRuntimeSettings& settings_;
  SpeechSource source_;
  AudioLayer& audio_;
  std::optional<int> output_device_;
  int output_channels_ = 2;

  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> output_lost_{false};
  // Guards current_stream_ and every write to it.
  std::recursive_mutex stream_mutex_;
  std::shared_ptr<AudioStream> current_stream_;
};

}  // namespace tolkaris::engine
