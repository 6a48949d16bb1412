#pragma once

#include <string>

#include "engine/audio/audio_layer.h"

namespace tolkaris::engine {

// The audio layer over PortAudio. Initialises PortAudio once in the constructor; when that fails the
// layer is not available() and says why. The device list is PortAudio's as of initialisation.
// Thread safety: as AudioLayer.
class PortAudioLayer final : public AudioLayer {
 public:
  PortAudioLayer();
  ~PortAudioLayer() override;

 protected:
  bool available_impl() const override { return initialised_; }
  std::string init_error_impl() const override { return init_error_; }
  std::vector<AudioDeviceInfo> devices_impl() override;
  AudioDeviceInfo device_info_impl(int index) override;
  std::optional<int> default_input_device_impl() override;
  std::optional<int> default_output_device_impl() override;
  std::optional<std::string> check_input_format_impl(const InputStreamParams& params) override;
  std::unique_ptr<AudioStream> open_input_impl(const InputStreamParams& params, InputCallback callback) override;
  std::unique_ptr<AudioStream> open_output_impl(const OutputStreamParams& params) override;

 private:
  void require_initialised() const;

  bool initialised_ = false;
  std::string init_error_;
};

}  // namespace tolkaris::engine
