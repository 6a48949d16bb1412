#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/audio/audio_layer.h"

namespace tolkaris::engine {

// The number a sound-server device carries in the device list and the API: derived from its
// direction and its sound-server name alone, so the same device has the same number after a
// replug, a reordering, a sound-server restart or a restart of this program. Never negative.
[[nodiscard]] int stable_device_number(bool is_input, std::string_view server_name);

// The audio layer over the desktop's sound server (its native protocol, which the older daemon and
// the newer media server's compatibility service both speak). Devices are the server's sinks
// (outputs) and sources (inputs, monitors of sinks left out), named by their descriptions, each
// with its server name as AudioDeviceInfo::uid and stable_device_number() as its index. Every
// listing asks the server afresh, so a device that comes or goes shows in the next one.
// A connection the server dropped (restart, crash) is made again by the next call; streams of the
// old connection fail and stay failed, as a removed device's streams do.
// Thread safety: as AudioLayer. Capture callbacks run on the connection's own event thread.
class PulseLayer final : public AudioLayer {
 public:
  // How long a connection, a query or a stream operation may take before it counts as failed.
  static constexpr std::chrono::milliseconds kServerBound{5000};
  // Buffered playback the output streams aim for: deep enough that a busy machine does not run dry.
  static constexpr std::chrono::milliseconds kOutputBuffer{150};

  PulseLayer();
  ~PulseLayer() override;

  struct Connection;

 protected:
  bool available_impl() const override;
  std::string init_error_impl() const override;
  std::vector<AudioDeviceInfo> devices_impl() override;
  AudioDeviceInfo device_info_impl(int index) override;
  std::optional<int> default_input_device_impl() override;
  std::optional<int> default_output_device_impl() override;
  std::optional<std::string> check_input_format_impl(const InputStreamParams& params) override;
  std::unique_ptr<AudioStream> open_input_impl(const InputStreamParams& params, InputCallback callback) override;
  std::unique_ptr<AudioStream> open_output_impl(const OutputStreamParams& params) override;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace tolkaris::engine
