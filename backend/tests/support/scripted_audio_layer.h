#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/audio/audio_layer.h"

namespace tolkaris::testing {

// One device of a scripted machine.
struct ScriptedDevice {
  std::string name;
  int inputs = 0;
  int outputs = 0;
  double default_rate = 48000.0;
  // Rates the device accepts for capture; empty accepts every rate.
  std::set<int> input_rates = {};
  // Rates the device accepts for playback; empty accepts every rate.
  std::set<int> output_rates = {};
  // The device cannot be opened at all (in either direction).
  bool fails_open = false;
  // Every write to an output stream of this device takes this long (a device that stalls).
  std::chrono::milliseconds write_delay{0};
};

// An audio layer with a device set the test writes, for the cases real devices cannot produce on
// demand: refused rates, devices that cannot open, odd defaults, mono outputs. Input streams are
// fed by the test (feed() runs the capture callback on the calling thread); output streams record
// every sample written. Thread safety: every method may be called from any thread.
class ScriptedAudioLayer final : public engine::AudioLayer {
 public:
  struct OpenAttempt {
    bool input = true;
    std::optional<int> device;  // as asked; none means the default device
    int sample_rate = 0;
    int channels = 0;
    unsigned long frames_per_block = 0;
    bool opened = false;
  };

  struct OutputRecord {
    std::optional<int> device;
    int channels = 0;
    int sample_rate = 0;
    double suggested_latency_seconds = 0.0;
    std::vector<std::int16_t> samples;  // interleaved, as written
    int writes = 0;
    bool started = false;
    bool stopped = false;
    bool closed = false;
    int others_open_at_open = 0;  // outputs not yet closed when this one was opened
  };

  explicit ScriptedAudioLayer(std::vector<ScriptedDevice> devices = {}, std::optional<int> default_input = std::nullopt,
                              std::optional<int> default_output = std::nullopt);

  void set_available(bool available);
  void set_devices_error(std::optional<std::string> error);  // devices() throws this text
  // Every write to an output stream sleeps this long before it returns (a device taking its time).
  void set_write_delay(std::chrono::milliseconds delay);
  // start() of output streams throws.
  void set_output_start_error(std::optional<std::string> error);

  // Runs the running input stream's callback with one block. False when no input stream is running.
  bool feed(const std::vector<std::int16_t>& samples, unsigned long frames, unsigned status = 0);
  bool input_running();
  // The running input stream's callback itself, for callers that time or count what it does.
  engine::InputCallback running_input_callback();

  [[nodiscard]] std::vector<OpenAttempt> attempts();
  [[nodiscard]] std::vector<OpenAttempt> input_attempts();
  [[nodiscard]] std::vector<OutputRecord> outputs();
  [[nodiscard]] int input_closes();

  // The refusal text of a format check and of an open that fails.
  static constexpr const char* RATE_REFUSED = "Invalid sample rate [PaErrorCode -9997]";
  static constexpr const char* OPEN_REFUSED = "Device unavailable [PaErrorCode -9985]";

 protected:
  bool available_impl() const override;
  std::string init_error_impl() const override;
  std::vector<engine::AudioDeviceInfo> devices_impl() override;
  engine::AudioDeviceInfo device_info_impl(int index) override;
  std::optional<int> default_input_device_impl() override;
  std::optional<int> default_output_device_impl() override;
  std::optional<std::string> check_input_format_impl(const engine::InputStreamParams& params) override;
  std::unique_ptr<engine::AudioStream> open_input_impl(const engine::InputStreamParams& params,
                                                       engine::InputCallback callback) override;
  std::unique_ptr<engine::AudioStream> open_output_impl(const engine::OutputStreamParams& params) override;

 private:
  class Stream;
  friend class Stream;

  int resolve(const std::optional<int>& device, const std::optional<int>& fallback) const;

  mutable std::mutex mutex_;
  std::vector<ScriptedDevice> devices_;
  std::optional<int> default_input_;
  std::optional<int> default_output_;
  bool available_ = true;
  std::optional<std::string> devices_error_;
  std::optional<std::string> output_start_error_;
  std::chrono::milliseconds write_delay_{0};
  std::vector<OpenAttempt> attempts_;
  std::vector<OutputRecord> outputs_;
  int input_closes_ = 0;
  // The running input stream's callback; copied out before it is called so feed() holds no lock.
  engine::InputCallback running_input_;
  int running_input_id_ = -1;
  int next_stream_id_ = 0;
};

}  // namespace tolkaris::testing
