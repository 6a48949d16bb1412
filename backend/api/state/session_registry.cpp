/*
 * Keeps at most one current session runner in a slot and looks after stopped ones until their
 * threads end. A runner moves from the slot through stop() into retired_, where each retire() call
 * sweeps out the finished ones. When locks nest, change_lock_ is taken first, and status reads
 * touch session_lock_ alone.
 */
#include "api/state/session_registry.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

namespace tolkaris::api {

Json SessionRegistry::idle_status() {
  return Json{{"running", false}, {"ready", false}, {"mode", nullptr}, {"error", nullptr}, {"warning", nullptr}};
}

SessionRegistry::~SessionRegistry() {
  stop_active_session();
  // Each runner's destructor joins its thread, whose remaining calls end by their own deadlines.
  std::lock_guard lock(retired_lock_);
  retired_.clear();
}

std::shared_ptr<SessionRunnerBase> SessionRegistry::take_from_slot() {
  std::lock_guard lock(session_lock_);
  return std::exchange(session_runner_, nullptr);
}

void SessionRegistry::replace(const std::shared_ptr<SessionRunnerBase>& runner) {
  std::lock_guard change(change_lock_);
  if (auto old = take_from_slot()) {
    // The slot is empty while the old runner stops, so status reads answer idle until the new one
    // is registered.
    old->stop();
    retire(std::move(old));
  }
  {
    std::lock_guard lock(session_lock_);
    session_runner_ = runner;
  }
  // Still under change_lock_, so no stop can slip in between registering the runner and starting
  // it.
  runner->start();
}

void SessionRegistry::stop_active_session() {
  std::shared_ptr<SessionRunnerBase> runner;
  {
    std::lock_guard change(change_lock_);
    runner = take_from_slot();
    if (runner) runner->stop();
  }
  retire(std::move(runner));
}

void SessionRegistry::retire(std::shared_ptr<SessionRunnerBase> runner) {
  std::vector<std::shared_ptr<SessionRunnerBase>> done;
  {
    std::lock_guard lock(retired_lock_);
    if (runner) retired_.push_back(std::move(runner));
    // Runners still shutting down move to the front in their old order; from `ended` on,
    // everything can be released.
    const auto ended =
        std::stable_partition(retired_.begin(), retired_.end(), [](const auto& r) { return !r->finished(); });
    done.assign(std::make_move_iterator(ended), std::make_move_iterator(retired_.end()));
    retired_.erase(ended, retired_.end());
  }
  // Released outside the lock: a runner's destructor joins its (already ended) thread.
  done.clear();
}

bool SessionRegistry::wait_for_stopped_runners(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // A null runner adds nothing and just sweeps, so the list shrinks as threads end.
    retire(nullptr);
    {
      std::lock_guard lock(retired_lock_);
      if (retired_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Json SessionRegistry::get_session_status_payload() {
  std::shared_ptr<SessionRunnerBase> runner;
  {
    std::lock_guard lock(session_lock_);
    // The copied pointer keeps the runner alive while status() runs outside the lock, even if a
    // stop empties the slot meanwhile.
    runner = session_runner_;
  }
  return runner ? runner->status() : idle_status();
}

Json SessionRegistry::get_translation_log_payload() {
  std::shared_ptr<SessionRunnerBase> runner;
  {
    std::lock_guard lock(session_lock_);
    runner = session_runner_;
  }
  return runner ? runner->translation_log() : Json::array();
}

}  // namespace tolkaris::api
