#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/named_error.h"

namespace tolkaris::engine {

// A failure reported by the audio layer; the message is the layer's own error text.
class AudioError : public NamedError {
 public:
  using NamedError::NamedError;
  [[nodiscard]] std::string_view type_name() const noexcept override { return "AudioError"; }
};

// Raised when a stream or device is asked for while the audio layer failed to initialise.
inline constexpr std::string_view AUDIO_RUNTIME_UNAVAILABLE = "Audio runtime is unavailable";

// Name fragments (matched against the lower-cased device name) that mark a virtual audio cable.
inline constexpr std::array<std::string_view, 7> VIRTUAL_AUDIO_KEYWORDS = {
    "vb-audio", "vb audio", "vb-cable", "vb cable", "virtual cable", "cable input", "cable output"};

// The description of the virtual microphone the desktop program makes on the sound server: a sink
// that Broadcast plays into and the source fed by it, both under this name.
inline constexpr std::string_view VIRTUAL_MICROPHONE_NAME = "Tolkaris Virtual Microphone";

// True when the lower-cased name contains one of VIRTUAL_AUDIO_KEYWORDS or VIRTUAL_MICROPHONE_NAME.
[[nodiscard]] bool is_virtual_audio_name(std::string_view name);

// One entry of the audio layer's device list. `index` is the number the API and the engine use for
// the device: its position in the list for PortAudio, a number derived from `uid` for the sound
// server (stable across reorderings and restarts). `uid` is the layer's own stable name of the
// device where it has one (the sound server's sink or source name), else empty.
struct AudioDeviceInfo {
  int index = -1;
  std::string name;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0.0;
  std::string host_api;
  std::string uid;
};

// Conditions the audio layer reports for one block (bit set).
enum AudioStatus : unsigned {
  AUDIO_STATUS_NONE = 0,
  AUDIO_STATUS_INPUT_UNDERFLOW = 1U << 0,
  AUDIO_STATUS_INPUT_OVERFLOW = 1U << 1,
  AUDIO_STATUS_OUTPUT_UNDERFLOW = 1U << 2,
  AUDIO_STATUS_OUTPUT_OVERFLOW = 1U << 3,
  AUDIO_STATUS_PRIMING_OUTPUT = 1U << 4,
};

// "input overflow", "input underflow, input overflow", ...; empty for AUDIO_STATUS_NONE.
[[nodiscard]] std::string describe_audio_status(unsigned status);

// Parameters of a capture stream: signed 16-bit interleaved samples. No device: the default input.
struct InputStreamParams {
  std::optional<int> device;
  int channels = 1;
  int sample_rate = 48000;
  unsigned long frames_per_block = 960;
};

// How much audio a speech output stream keeps queued ahead of the device, in seconds. Speech is not
// a game: a deep queue costs nothing at the start (a stream plays as soon as its first samples are
// in), and it carries the output through a busy machine's scheduling delays without running dry.
inline constexpr double SPEECH_OUTPUT_LATENCY_SECONDS = 0.2;

// Parameters of a blocking-write playback stream of signed 16-bit interleaved samples.
// No device: the default output. Every audio layer sizes the stream's queue to
// `suggested_latency_seconds` (as near as the device allows).
struct OutputStreamParams {
  std::optional<int> device;
  int channels = 2;
  int sample_rate = 24000;
  double suggested_latency_seconds = SPEECH_OUTPUT_LATENCY_SECONDS;
};

// Called on the audio layer's own thread once per captured block with `frames` interleaved frames.
// It must not allocate, lock, print or block.
using InputCallback = std::function<void(const std::int16_t* samples, unsigned long frames, unsigned status)>;

// One opened stream, input (callback) or output (blocking writes). Opened streams are not running
// until start(). close() releases it; the destructor closes a stream that is still open.
// Thread safety: start/stop/close/is_active each take the process-wide audio lock; write() does not and
// must come from one thread at a time, never concurrently with stop() or close().
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  void start();
  // Stops the stream; audio already written to an output stream plays out first (no abort).
  void stop();
  void close();
  [[nodiscard]] bool is_active();
  // Blocks until the stream has taken every frame. Output streams only.
  void write(const std::int16_t* samples, unsigned long frames);
  // How many times, since the stream opened, a write found the device had run dry before it (the
  // listener heard a gap). Output streams only; a layer that cannot tell says 0.
  [[nodiscard]] unsigned long output_underflows() const { return output_underflows_impl(); }
  // Seconds from now until a frame written now is heard: what the stream holds ahead of it plus what
  // the device adds, as far as the layer can tell; none when it cannot. Output streams only, from the
  // writing thread.
  [[nodiscard]] std::optional<double> playback_delay() { return playback_delay_impl(); }

 protected:
  AudioStream() = default;
  virtual void start_impl() = 0;
  virtual void stop_impl() = 0;
  virtual void close_impl() = 0;
  virtual bool is_active_impl() = 0;
  virtual void write_impl(const std::int16_t* samples, unsigned long frames) = 0;
  virtual unsigned long output_underflows_impl() const { return 0; }
  virtual std::optional<double> playback_delay_impl() { return std::nullopt; }

  // For a stream that wraps another: drives `inner` with the audio lock already held.
  static void start_locked(AudioStream& inner) { inner.start_impl(); }
  static void stop_locked(AudioStream& inner) { inner.stop_impl(); }
  static void close_locked(AudioStream& inner) { inner.close_impl(); }
  static bool is_active_locked(AudioStream& inner) { return inner.is_active_impl(); }
};

// The audio devices and streams of this machine. Implementations: PulseLayer (the sound server, on
// Linux), PortAudioLayer (Windows, and Linux on request) and the scripted layer of the unit tests. Every call throws
// AudioError on failure; when the layer is not available() the device calls throw and the streams cannot be opened.
// Thread safety: all methods may be called from any thread; stream opens take the audio lock.
class AudioLayer {
 public:
  virtual ~AudioLayer() = default;
  AudioLayer(const AudioLayer&) = delete;
  AudioLayer& operator=(const AudioLayer&) = delete;

  // False when the layer failed to initialise; init_error() then says why.
  [[nodiscard]] bool available() const { return available_impl(); }
  [[nodiscard]] std::string init_error() const { return init_error_impl(); }

  // The device list in the layer's order (PortAudio: as known since the layer was initialised; the
  // sound server: as it is now).
  [[nodiscard]] std::vector<AudioDeviceInfo> devices() { return devices_impl(); }
  [[nodiscard]] AudioDeviceInfo device_info(int index) { return device_info_impl(index); }
  // None when the layer has no default device of that direction.
  [[nodiscard]] std::optional<int> default_input_device() { return default_input_device_impl(); }
  [[nodiscard]] std::optional<int> default_output_device() { return default_output_device_impl(); }

  // None when the device (the default input when none is set) accepts the channel count, the 16-bit
  // format and the rate; otherwise the layer's refusal text.
  [[nodiscard]] std::optional<std::string> check_input_format(const InputStreamParams& params) {
    return check_input_format_impl(params);
  }

  // Opened, not started. Takes the audio lock.
  std::unique_ptr<AudioStream> open_input(const InputStreamParams& params, InputCallback callback);
  std::unique_ptr<AudioStream> open_output(const OutputStreamParams& params);

 protected:
  AudioLayer() = default;
  virtual bool available_impl() const = 0;
  virtual std::string init_error_impl() const = 0;
  virtual std::vector<AudioDeviceInfo> devices_impl() = 0;
  virtual AudioDeviceInfo device_info_impl(int index) = 0;
  virtual std::optional<int> default_input_device_impl() = 0;
  virtual std::optional<int> default_output_device_impl() = 0;
  virtual std::optional<std::string> check_input_format_impl(const InputStreamParams& params) = 0;
  virtual std::unique_ptr<AudioStream> open_input_impl(const InputStreamParams& params, InputCallback callback) = 0;
  virtual std::unique_ptr<AudioStream> open_output_impl(const OutputStreamParams& params) = 0;

  // For a layer that forwards to another from inside its own open (the audio lock is then held
  // already): opens on `inner` without taking the lock again.
  static std::unique_ptr<AudioStream> open_input_locked(AudioLayer& inner, const InputStreamParams& params,
                                                        InputCallback callback) {
    return inner.open_input_impl(params, std::move(callback));
  }
  static std::unique_ptr<AudioStream> open_output_locked(AudioLayer& inner, const OutputStreamParams& params) {
    return inner.open_output_impl(params);
  }
};

// The one lock of the process around each open, start, stop, close and activity check of an audio
// stream (the device libraries are not safe to drive from two threads at once). Those calls take
// it themselves, one at a time, so a caller never holds it around them; a layer takes it only
// where it drives its library outside them (a stream destroyed while still open). Never held
// while audio data is read or written, never inside a capture callback.
std::mutex& audio_stream_lock();

// Stops (letting queued output play out) and closes the stream. Never throws: failures print
// "BRAIN <label> STOP WARN ->" or "BRAIN <label> CLOSE WARN ->". No stream: nothing.
void close_audio_stream(AudioStream* stream, std::string_view label) noexcept;

}  // namespace tolkaris::engine
