#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "recorder/audio_capture.h"

namespace tolkaris::shell::testing {

// What a scripted input device does. After start() it delivers `data` (interleaved frames in the
// configured format) in buffers of `buffer_frames` on a thread of its own, then nothing more.
struct CaptureScript {
  std::variant<InputConfig, CaptureFailure> input = InputConfig{48000, 1, SampleFormat::Int16};
  std::optional<CaptureFailure> build_failure;
  std::optional<CaptureFailure> start_failure;
  std::vector<std::uint8_t> data;
  std::size_t buffer_frames = 480;
  // start() returns only after this long: a device that never gets going.
  std::chrono::milliseconds start_delay{0};
  // close() takes this long, and answers `close_confirmed`.
  std::chrono::milliseconds close_delay{0};
  bool close_confirmed = true;
};

// What the recorder did with the scripted devices, shared by every capture of one factory.
struct CaptureLog {
  std::atomic<int> created{0};
  std::atomic<int> closed{0};
};

class ScriptedCapture final : public AudioCapture {
 public:
  ScriptedCapture(CaptureScript script, std::shared_ptr<CaptureLog> log)
      : script_(std::move(script)), log_(std::move(log)) {
    ++log_->created;
  }
  ~ScriptedCapture() override { close_impl(); }

 protected:
  std::variant<InputConfig, CaptureFailure> default_input_impl() override { return script_.input; }

  std::optional<CaptureFailure> build_impl(const InputConfig& config, DataFn on_data, ErrorFn) override {
    if (script_.build_failure) return script_.build_failure;
    config_ = config;
    on_data_ = std::move(on_data);
    return std::nullopt;
  }

  std::optional<CaptureFailure> start_impl() override {
    std::this_thread::sleep_for(script_.start_delay);
    if (script_.start_failure) return script_.start_failure;
    feeder_ = std::thread([this] {
      const std::size_t frame = frame_bytes();
      const std::size_t frames = script_.data.size() / frame;
      for (std::size_t at = 0; at < frames && !stopping_.load(); at += script_.buffer_frames) {
        on_data_(script_.data.data() + at * frame, std::min(script_.buffer_frames, frames - at));
      }
    });
    return std::nullopt;
  }

  bool close_impl() override {
    if (closed_.exchange(true)) return script_.close_confirmed;
    stopping_ = true;
    if (feeder_.joinable()) feeder_.join();
    std::this_thread::sleep_for(script_.close_delay);
    ++log_->closed;
    return script_.close_confirmed;
  }

 private:
  [[nodiscard]] std::size_t frame_bytes() const {
    const std::size_t sample = config_.format == SampleFormat::Float32 ? 4 : 2;
    return sample * std::max<std::size_t>(config_.channels, 1);
  }

  CaptureScript script_;
  std::shared_ptr<CaptureLog> log_;
  InputConfig config_;
  DataFn on_data_;
  std::thread feeder_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
};

inline AudioCaptureFactory scripted_factory(CaptureScript script, std::shared_ptr<CaptureLog> log) {
  return [script = std::move(script), log = std::move(log)] {
    return std::unique_ptr<AudioCapture>(std::make_unique<ScriptedCapture>(script, log));
  };
}

// Interleaved samples as the bytes a device delivers.
template <class Sample>
std::vector<std::uint8_t> as_bytes(const std::vector<Sample>& samples) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(Sample));
  if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

}  // namespace tolkaris::shell::testing
