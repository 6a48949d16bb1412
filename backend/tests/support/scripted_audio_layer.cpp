/*
 * Stands in for audio hardware with a scripted list of devices: opens are checked against the
 * script and recorded, written samples are kept, and input arrives only when feed() is called.
 * Starting an input stream publishes its callback in the layer, where feed() picks it up; an
 * output stream writes to its own entry in `outputs_`. The layer's mutex guards the state of the
 * layer and its streams alike, so getters return copies, while callbacks and write delays run
 * outside the lock.
 */
#include "support/scripted_audio_layer.h"

#include <algorithm>
#include <thread>

namespace tolkaris::testing {

using engine::AudioDeviceInfo;
using engine::AudioError;

// Holds a reference to the layer, which must outlive it. A stream can be started again after a
// stop, but closing is final.
class ScriptedAudioLayer::Stream final : public engine::AudioStream {
 public:
  Stream(ScriptedAudioLayer& layer, int id, bool input, engine::InputCallback callback, std::size_t output_index,
         int channels)
      : layer_(layer),
        id_(id),
        input_(input),
        callback_(std::move(callback)),
        output_index_(output_index),
        channels_(channels) {}
  // Destroying an open stream records a close; after an explicit close this does nothing more.
  ~Stream() override { close_impl(); }

 protected:
  void start_impl() override {
    std::lock_guard lock(layer_.mutex_);
    if (closed_) {
      throw AudioError("Invalid stream pointer [PaErrorCode -9988]");
    }
    // Checked before anything changes, so a refused start leaves the stream inactive and its
    // record not started.
    if (!input_ && layer_.output_start_error_) {
      throw AudioError(*layer_.output_start_error_);
    }
    active_ = true;
    if (input_) {
      // One input runs at a time: a later start takes the place of an earlier one, which then gets
      // no more samples.
      layer_.running_input_ = callback_;
      layer_.running_input_id_ = id_;
    } else {
      layer_.outputs_[output_index_].started = true;
    }
  }
  void stop_impl() override {
    std::lock_guard lock(layer_.mutex_);
    active_ = false;
    // The id keeps an old stream from unhooking its successor: if stream 4 starts and then stream
    // 5, stopping 4 leaves 5 running.
    if (input_ && layer_.running_input_id_ == id_) {
      layer_.running_input_ = nullptr;
      layer_.running_input_id_ = -1;
    }
    if (!input_) {
      // The record's flags are only ever set, so `started` and `stopped` can both be true, also
      // after a restart.
      layer_.outputs_[output_index_].stopped = true;
    }
  }
  void close_impl() override {
    std::lock_guard lock(layer_.mutex_);
    // Returning early counts each input stream once in `input_closes_`, however often it is
    // closed.
    if (closed_) {
      return;
    }
    closed_ = true;
    active_ = false;
    if (input_) {
      ++layer_.input_closes_;
      if (layer_.running_input_id_ == id_) {
        layer_.running_input_ = nullptr;
        layer_.running_input_id_ = -1;
      }
    } else {
      layer_.outputs_[output_index_].closed = true;
    }
  }
  bool is_active_impl() override {
    std::lock_guard lock(layer_.mutex_);
    return active_;
  }
  void write_impl(const std::int16_t* samples, unsigned long frames) override {
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(layer_.mutex_);
      // Only a started output takes samples; an input stream, or one that was stopped or closed,
      // is refused.
      if (input_ || closed_ || !active_) {
        throw AudioError("Stream is stopped [PaErrorCode -9983]");
      }
      auto& record = layer_.outputs_[output_index_];
      // `frames` counts per channel: 480 stereo frames append 960 samples.
      record.samples.insert(record.samples.end(), samples, samples + frames * static_cast<unsigned long>(channels_));
      ++record.writes;
      delay = layer_.write_delay_;
      // The longer delay applies: 5 ms for the layer and 20 ms for the device give 20 ms. A stream
      // opened without a device index has the layer's delay alone.
      if (record.device && *record.device >= 0 && static_cast<std::size_t>(*record.device) < layer_.devices_.size()) {
        delay = std::max(delay, layer_.devices_[static_cast<std::size_t>(*record.device)].write_delay);
      }
    }
    // Sleeps after the lock is released, so other threads can feed, inspect or stop the layer
    // during a slow write.
    if (delay.count() > 0) {
      std::this_thread::sleep_for(delay);
    }
  }

 private:
  ScriptedAudioLayer& layer_;
  int id_;
  bool input_;
  engine::InputCallback callback_;
  // An index rather than a pointer, because `outputs_` may move its records as it grows. Input
  // streams do not use it.
  std::size_t output_index_;
  int channels_;
  bool active_ = false;
  bool closed_ = false;
};

ScriptedAudioLayer::ScriptedAudioLayer(std::vector<ScriptedDevice> devices, std::optional<int> default_input,
                                       std::optional<int> default_output)
    : devices_(std::move(devices)), default_input_(default_input), default_output_(default_output) {}

void ScriptedAudioLayer::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void ScriptedAudioLayer::set_devices_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  devices_error_ = std::move(error);
}

// Applies from the next write on, also to streams that are already open.
void ScriptedAudioLayer::set_write_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  write_delay_ = delay;
}

void ScriptedAudioLayer::set_output_start_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  output_start_error_ = std::move(error);
}

// Runs the callback on the calling thread, from a copy taken under the lock, so the callback may
// itself use the layer. A stop on another thread does not wait for a callback under way. False
// means no input was running.
bool ScriptedAudioLayer::feed(const std::vector<std::int16_t>& samples, unsigned long frames, unsigned status) {
  engine::InputCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = running_input_;
  }
  if (!callback) {
    return false;
  }
  callback(samples.data(), frames, status);
  return true;
}

bool ScriptedAudioLayer::input_running() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(running_input_);
}

// The copy stays callable after the stream has stopped, so a test can deliver a late callback.
engine::InputCallback ScriptedAudioLayer::running_input_callback() {
  std::lock_guard lock(mutex_);
  return running_input_;
}

std::vector<ScriptedAudioLayer::OpenAttempt> ScriptedAudioLayer::attempts() {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::vector<ScriptedAudioLayer::OpenAttempt> ScriptedAudioLayer::input_attempts() {
  std::vector<OpenAttempt> inputs;
  // attempts() takes the lock and returns a copy, so the loop runs without it.
  for (const auto& attempt : attempts()) {
    if (attempt.input) {
      inputs.push_back(attempt);
    }
  }
  return inputs;
}

std::vector<ScriptedAudioLayer::OutputRecord> ScriptedAudioLayer::outputs() {
  std::lock_guard lock(mutex_);
  return outputs_;
}

int ScriptedAudioLayer::input_closes() {
  std::lock_guard lock(mutex_);
  return input_closes_;
}

bool ScriptedAudioLayer::available_impl() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::string ScriptedAudioLayer::init_error_impl() const {
  std::lock_guard lock(mutex_);
  return available_ ? std::string() : std::string("PortAudio not initialized [PaErrorCode -10000]");
}

std::vector<AudioDeviceInfo> ScriptedAudioLayer::devices_impl() {
  std::lock_guard lock(mutex_);
  // An unavailable layer takes precedence over a scripted listing error.
  if (!available_) {
    throw AudioError(std::string(engine::AUDIO_RUNTIME_UNAVAILABLE));
  }
  if (devices_error_) {
    throw AudioError(*devices_error_);
  }
  std::vector<AudioDeviceInfo> list;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const auto& d = devices_[i];
    // A device's index is its position in the script; the open and lookup calls use the same
    // number.
    list.push_back(AudioDeviceInfo{static_cast<int>(i), d.name, d.inputs, d.outputs, d.default_rate, "Scripted", {}});
  }
  return list;
}

AudioDeviceInfo ScriptedAudioLayer::device_info_impl(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) {
    throw AudioError("Invalid device [PaErrorCode -9996]");
  }
  const auto& d = devices_[static_cast<std::size_t>(index)];
  return AudioDeviceInfo{index, d.name, d.inputs, d.outputs, d.default_rate, "Scripted", {}};
}

std::optional<int> ScriptedAudioLayer::default_input_device_impl() {
  std::lock_guard lock(mutex_);
  return default_input_;
}

std::optional<int> ScriptedAudioLayer::default_output_device_impl() {
  std::lock_guard lock(mutex_);
  return default_output_;
}

// Takes no lock itself, so the caller must hold the mutex. The fallback serves only when no device
// was named: with 3 devices, asking for 7 throws even if the default is valid.
int ScriptedAudioLayer::resolve(const std::optional<int>& device, const std::optional<int>& fallback) const {
  const std::optional<int> index = device ? device : fallback;
  if (!index || *index < 0 || static_cast<std::size_t>(*index) >= devices_.size()) {
    throw AudioError("Invalid device [PaErrorCode -9996]");
  }
  return *index;
}

// Gives the refusal as text, nothing when the format is accepted. `fails_open` is not consulted,
// so a device can pass here and still refuse to open.
std::optional<std::string> ScriptedAudioLayer::check_input_format_impl(const engine::InputStreamParams& params) {
  std::lock_guard lock(mutex_);
  try {
    const auto& d = devices_[static_cast<std::size_t>(resolve(params.device, default_input_))];
    if (params.channels > d.inputs) {
      return std::string("Invalid number of channels [PaErrorCode -9998]");
    }
    // An empty set of rates accepts every rate.
    if (!d.input_rates.empty() && d.input_rates.count(params.sample_rate) == 0) {
      return std::string(RATE_REFUSED);
    }
    return std::nullopt;
  } catch (const AudioError& e) {
    // resolve() throws for an unknown device; here that becomes a text like the other refusals.
    return std::string(e.what());
  }
}

std::unique_ptr<engine::AudioStream> ScriptedAudioLayer::open_input_impl(const engine::InputStreamParams& params,
                                                                         engine::InputCallback callback) {
  std::lock_guard lock(mutex_);
  OpenAttempt attempt{true, params.device, params.sample_rate, params.channels, params.frames_per_block, false};
  // Recorded before the checks, so a refused open stays in the list with `opened` false. The lock
  // is held throughout, so back() below is still this attempt.
  attempts_.push_back(attempt);
  const auto& d = devices_[static_cast<std::size_t>(resolve(params.device, default_input_))];
  if (d.fails_open || d.inputs < params.channels) {
    throw AudioError(OPEN_REFUSED);
  }
  if (!d.input_rates.empty() && d.input_rates.count(params.sample_rate) == 0) {
    throw AudioError(RATE_REFUSED);
  }
  attempts_.back().opened = true;
  return std::make_unique<Stream>(*this, next_stream_id_++, true, std::move(callback), 0, params.channels);
}

std::unique_ptr<engine::AudioStream> ScriptedAudioLayer::open_output_impl(const engine::OutputStreamParams& params) {
  std::lock_guard lock(mutex_);
  // Outputs have no block size in their parameters here, so 0 is recorded.
  attempts_.push_back(OpenAttempt{false, params.device, params.sample_rate, params.channels, 0, false});
  const auto& d = devices_[static_cast<std::size_t>(resolve(params.device, default_output_))];
  if (d.fails_open || d.outputs < params.channels) {
    throw AudioError(OPEN_REFUSED);
  }
  if (!d.output_rates.empty() && d.output_rates.count(params.sample_rate) == 0) {
    throw AudioError(RATE_REFUSED);
  }
  attempts_.back().opened = true;
  // Counted before this record is added, so it leaves itself out: with two earlier outputs, one of
  // them closed, the value is 1.
  const auto open_before = static_cast<int>(
      std::count_if(outputs_.begin(), outputs_.end(), [](const OutputRecord& o) { return !o.closed; }));
  outputs_.push_back(OutputRecord{params.device,
                                  params.channels,
                                  params.sample_rate,
                                  params.suggested_latency_seconds,
                                  {},
                                  0,
                                  false,
                                  false,
                                  false,
                                  open_before});
  // The record just added is the last one; records are not removed, so its index stays valid for
  // the stream's life.
  return std::make_unique<Stream>(*this, next_stream_id_++, false, engine::InputCallback{}, outputs_.size() - 1,
                                  params.channels);
}

}  // namespace tolkaris::testing
