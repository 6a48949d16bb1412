#include "engine/audio/deferred_audio_layer.h"

#include <exception>
#include <utility>

namespace tolkaris::engine {

DeferredAudioLayer::DeferredAudioLayer(std::function<AudioLayer&()> make, std::chrono::milliseconds probe_bound)
    : probe_bound_(probe_bound), deadline_(std::chrono::steady_clock::now() + probe_bound) {
  std::promise<AudioLayer*> made;
  layer_ = made.get_future().share();
  // The thread owns everything it touches (the promise's shared state), so it may outlive this
  // object when the destructor gives up on it.
  probe_ = std::thread([make = std::move(make), made = std::move(made)]() mutable {
    try {
      made.set_value(&make());
    } catch (...) {
      made.set_exception(std::current_exception());
    }
  });
}

DeferredAudioLayer::~DeferredAudioLayer() {
  if (wait_for_probe()) {
    probe_.join();
  } else {
    probe_.detach();
  }
}

bool DeferredAudioLayer::wait_for_probe() const {
  return layer_.wait_until(deadline_) == std::future_status::ready;
}

bool DeferredAudioLayer::probed() const { return layer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

AudioLayer& DeferredAudioLayer::layer() const {
  if (!wait_for_probe()) {
    throw AudioError("the audio devices did not answer within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(probe_bound_).count()) + " s");
  }
  return *layer_.get();
}

bool DeferredAudioLayer::available_impl() const {
  try {
    return layer().available();
  } catch (const std::exception&) {
    return false;
  }
}

std::string DeferredAudioLayer::init_error_impl() const {
  try {
    return layer().init_error();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::unique_ptr<AudioStream> DeferredAudioLayer::open_input_impl(const InputStreamParams& params, InputCallback callback) {
  return layer().open_input(params, std::move(callback));
}

std::unique_ptr<AudioStream> DeferredAudioLayer::open_output_impl(const OutputStreamParams& params) {
  return layer().open_output(params);
}

}  // namespace tolkaris::engine
