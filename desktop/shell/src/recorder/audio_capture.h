#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "recorder/voice_sample.h"

namespace tolkaris::shell {

// What the default input device delivers to a stream opened with its default settings.
struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::Other;
};

// A step of opening the microphone that failed, with the audio system's own text.
struct CaptureFailure {
  enum class Step { NoDevice, ReadConfig, Build, Start };
  Step step;
  std::string detail;
};

// The platform seam around one capture stream on the system's default input device: find the
// device and its default settings, build a stream, start it, close it. Public methods forward to
// the *_impl hooks of one implementation per platform (tests put a scripted device behind it).
// Thread safety: one thread drives an object; `on_data` and `on_error` run on the audio system's
// thread between start() and the return of close().
class AudioCapture {
 public:
  // `frames` interleaved frames in the configured format; must not allocate, lock or block.
  using DataFn = std::function<void(const void* interleaved, std::size_t frames)>;
  using ErrorFn = std::function<void(const std::string& text)>;

  virtual ~AudioCapture() = default;

  std::variant<InputConfig, CaptureFailure> default_input() { return default_input_impl(); }
  // Builds a stream with the settings default_input() gave; nothing is delivered before start().
  std::optional<CaptureFailure> build(const InputConfig& config, DataFn on_data, ErrorFn on_error) {
    return build_impl(config, std::move(on_data), std::move(on_error));
  }
  std::optional<CaptureFailure> start() { return start_impl(); }
  // Ends the stream; no callback runs once it returns. False when the audio system could not
  // confirm that, so the captured data must not be trusted. Idempotent.
  bool close() { return close_impl(); }

 protected:
  virtual std::variant<InputConfig, CaptureFailure> default_input_impl() = 0;
  virtual std::optional<CaptureFailure> build_impl(const InputConfig& config, DataFn on_data, ErrorFn on_error) = 0;
  virtual std::optional<CaptureFailure> start_impl() = 0;
  virtual bool close_impl() = 0;
};

// Makes one capture object per recording.
using AudioCaptureFactory = std::function<std::unique_ptr<AudioCapture>()>;

// The platform's capture on the sound server's default source.
std::unique_ptr<AudioCapture> create_platform_audio_capture();

}  // namespace tolkaris::shell
