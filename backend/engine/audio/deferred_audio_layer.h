#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "engine/audio/audio_layer.h"

namespace tolkaris::engine {

// An audio layer made on a thread of its own, because probing the devices can take a long time:
// whoever never touches the devices (the health check at start-up) never waits for it, and every
// call waits for the probe to finish and then forwards to the layer it made.
// A probe that throws leaves the layer not available(), with the error as init_error(); the other
// calls rethrow it.
// The waiting is bounded: a sound system can hang a probe for good (a device library stuck on a
// lock that a killed process left held, say). Until `probe_bound` after construction calls wait;
// after it, while the probe is still running, the layer counts as failed to initialise ("did not
// answer") and every call answers at once. A probe that finishes late is used from then on.
// Thread safety: as AudioLayer. The destructor waits for a running probe up to the same moment and
// then hands its thread to a list kept for the life of the process (joined once the probe ends),
// so a process with a hung sound system still exits.
class DeferredAudioLayer final : public AudioLayer {
 public:
  static constexpr std::chrono::milliseconds kDefaultProbeBound{15000};

  // `make` runs once, on the probe thread; the layer it returns must outlive this object, and so
  // must everything `make` uses (it may still be running after the destructor has returned).
  explicit DeferredAudioLayer(std::function<AudioLayer&()> make,
                              std::chrono::milliseconds probe_bound = kDefaultProbeBound);
  ~DeferredAudioLayer() override;
  DeferredAudioLayer(const DeferredAudioLayer&) = delete;
  DeferredAudioLayer& operator=(const DeferredAudioLayer&) = delete;

  // True once the probe has finished (successfully or not); never waits.
  [[nodiscard]] bool probed() const;
  // Waits until the probe has finished or its bound has passed; true when it has finished. A process
  // that ends on purpose waits here first: cutting a probe off inside a device library can leave
  // that library's machine-wide lock held for every later program.
  bool wait_for_probe() const;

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
  // Waits for the probe until the deadline; rethrows what `make` threw, or throws AudioError when
  // the probe is still running after the deadline.
  [[nodiscard]] AudioLayer& layer() const;

  std::chrono::milliseconds probe_bound_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_future<AudioLayer*> layer_;
  std::shared_ptr<std::atomic<bool>> probe_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::thread probe_;
};

}  // namespace tolkaris::engine
