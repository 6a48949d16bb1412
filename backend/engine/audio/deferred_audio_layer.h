#pragma once

#include <functional>
#include <future>

#include "engine/audio/audio_layer.h"

namespace tolkaris::engine {

// An audio layer made on a thread of its own, because probing the devices can take a long time:
// whoever never touches the devices (the health check at start-up) never waits for it, and every
// call waits for the probe to finish and then forwards to the layer it made.
// A probe that throws leaves the layer not available(), with the error as init_error(); the other
// calls rethrow it.
// Thread safety: as AudioLayer. The destructor waits for a probe still running.
class DeferredAudioLayer final : public AudioLayer {
 public:
  // `make` runs once, on the probe thread; the layer it returns must outlive this object.
  explicit DeferredAudioLayer(std::function<AudioLayer&()> make);
  ~DeferredAudioLayer() override;

  // True once the probe has finished (successfully or not); never waits.
  [[nodiscard]] bool probed() const;

 protected:
  bool available_impl() const override;
  std::string init_error_impl() const override;
  std::vector<AudioDeviceInfo> devices_impl() override { return layer().devices(); }
  AudioDeviceInfo device_info_impl(int index) override { return layer().device_info(index); }
  std::optional<int> default_input_device_impl() override { return layer().default_input_device(); }
  std::optional<int> default_output_device_impl() override { return layer().default_output_device(); }
  std::optional<std::string> check_input_format_impl(const InputStreamParams& params) override {
    return layer().check_input_format(params);
  }
  std::unique_ptr<AudioStream> open_input_impl(const InputStreamParams& params, InputCallback callback) override;
  std::unique_ptr<AudioStream> open_output_impl(const OutputStreamParams& params) override;

 private:
  // Waits for the probe; rethrows what `make` threw.
  [[nodiscard]] AudioLayer& layer() const;

  std::shared_future<AudioLayer*> layer_;
};

}  // namespace tolkaris::engine
