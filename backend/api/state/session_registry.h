#pragma once

#include <memory>
#include <mutex>

#include "api/frame/http_frame.h"

namespace tolkaris::api {

// What the registry needs of a session runner.
class SessionRunnerBase {
 public:
  virtual ~SessionRunnerBase() = default;
  virtual void stop() = 0;                    // bounded, never throws
  virtual Json status() const = 0;            // the session status object
  virtual Json translation_log() const = 0;   // a copy of the log entries, oldest first
};

// The one-slot session registry. `session_lock` guards the slot and nothing else; runners are
// stopped after the lock is released.
class SessionRegistry {
 public:
  static Json idle_status();

  // Takes the runner out of the slot and stops it (outside the lock).
  void stop_active_session();
  Json get_session_status_payload();
  Json get_translation_log_payload();

  // Runs `fn(slot)` with `session_lock` held; a start replaces the slot's content this way.
  template <typename Fn>
  auto with_slot(Fn&& fn) {
    std::lock_guard lock(session_lock_);
    return fn(session_runner_);
  }

 private:
  std::mutex session_lock_;
  std::shared_ptr<SessionRunnerBase> session_runner_;
};

}  // namespace tolkaris::api
