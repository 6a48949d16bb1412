#include "engine/audio/deferred_audio_layer.h"

#include <chrono>
#include <exception>

namespace tolkaris::engine {

DeferredAudioLayer::DeferredAudioLayer(std::function<AudioLayer&()> make)
    : layer_(std::async(std::launch::async, [make = std::move(make)] { return &make(); }).share()) {}

DeferredAudioLayer::~DeferredAudioLayer() { layer_.wait(); }

bool DeferredAudioLayer::probed() const { return layer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

AudioLayer& DeferredAudioLayer::layer() const { return *layer_.get(); }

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
