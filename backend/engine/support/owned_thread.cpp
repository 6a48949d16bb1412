/*
 * Runs a body on a thread and records its return under `mutex_`, which lets join() report a missed
 * deadline before blocking for good.
 */
#include "engine/support/owned_thread.h"

#include <stdexcept>

#include "engine/support/console.h"

namespace tolkaris::engine {

void OwnedThread::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error(name_ + " started twice");
  started_ = true;
  // `ended_` is true until here, so joining a thread never started returns without waiting.
  ended_ = false;
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    {
      std::lock_guard ended_lock(mutex_);
      ended_ = true;
    }
    ended_cv_.notify_all();
  });
}

void OwnedThread::join() {
  // Concurrent joiners queue here; later ones find the thread no longer joinable.
  std::lock_guard join_lock(join_mutex_);
  {
    std::unique_lock lock(mutex_);
    if (!ended_cv_.wait_for(lock, deadline_, [&] { return ended_; })) {
      safe_print(name_ + " LATE", "waited_ms=" + std::to_string(deadline_.count()));
    }
  }
  if (thread_.joinable()) thread_.join();
}

bool OwnedThread::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace tolkaris::engine
