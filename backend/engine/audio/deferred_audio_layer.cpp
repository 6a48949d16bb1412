#include "engine/audio/deferred_audio_layer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolkaris::engine {
namespace {

// Probe threads that were still inside the device library when their layer went away. Such a
// call cannot be interrupted from outside, so the thread is kept here, as long as the process
// (like the shared layer itself), and joined once it has ended: a later hand-over joins those that
// have. One still stuck at exit ends with the process; everything it touches it owns.
class StrandedProbes {
 public:
  static StrandedProbes& instance() {
    static auto* probes = new StrandedProbes();
    return *probes;
  }

  void keep(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      auto it = std::partition(probes_.begin(), probes_.end(), [](const Probe& p) { return !p.ended->load(); });
      for (auto done = it; done != probes_.end(); ++done) finished.push_back(std::move(done->thread));
      probes_.erase(it, probes_.end());
      probes_.push_back({std::move(thread), std::move(ended)});
    }
    for (auto& t : finished) t.join();
  }

 private:
  struct Probe {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mutex_;
  std::vector<Probe> probes_;
};

}  // namespace

DeferredAudioLayer::DeferredAudioLayer(std::function<AudioLayer&()> make, std::chrono::milliseconds probe_bound)
    : probe_bound_(probe_bound), deadline_(std::chrono::steady_clock::now() + probe_bound) {
  std::promise<AudioLayer*> made;
  layer_ = made.get_future().share();
  // The thread owns everything it touches (the promise's shared state and its end flag), so it
  // may outlive this object when the destructor hands it over.
  probe_ = std::thread([make = std::move(make), made = std::move(made), ended = probe_ended_]() mutable {
    try {
      made.set_value(&make());
    } catch (...) {
      made.set_exception(std::current_exception());
    }
    ended->store(true);
  });
}

DeferredAudioLayer::~DeferredAudioLayer() {
  // Past the probe's bound the device library is stuck; the thread goes to the process-long list.
  if (wait_for_probe()) {
    probe_.join();
  } else {
    StrandedProbes::instance().keep(std::move(probe_), probe_ended_);
  }
}

bool DeferredAudioLayer::wait_for_probe() const { return layer_.wait_until(deadline_) == std::future_status::ready; }

bool DeferredAudioLayer::probed() const {
  return layer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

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

std::unique_ptr<AudioStream> DeferredAudioLayer::open_input_impl(const InputStreamParams& params,
                                                                 InputCallback callback) {
  return open_input_locked(layer(), params, std::move(callback));
}

std::unique_ptr<AudioStream> DeferredAudioLayer::open_output_impl(const OutputStreamParams& params) {
  return open_output_locked(layer(), params);
}

}  // namespace tolkaris::engine
