#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "api/frame/http_frame.h"

namespace tolkaris::api {

// What the registry needs of a session runner.
class SessionRunnerBase {
 public:
  virtual ~SessionRunnerBase() = default;
  virtual void start() = 0;  // returns at once
  // Bounded, never throws. From its return the session captures, sends and plays nothing; what is
  // left of its shutdown (closing the hosted session) may go on in the runner's own thread.
  virtual void stop() = 0;
  [[nodiscard]] virtual bool finished() const = 0;  // the runner's thread has ended (or never started)
  virtual Json status() const = 0;                  // the session status object
  virtual Json translation_log() const = 0;         // a copy of the log entries, oldest first
};

// The one-slot session registry.
//
// `session_lock` guards the slot and nothing else, so status and log reads never wait for a session
// to start or stop. Starts and stops that change the slot are serialised by a second lock, held
// while the old runner stops: a new session's capture never opens before the old one's has closed.
// A stopped runner whose thread is still closing out its hosted session is kept (owned) here until
// that thread ends; it is released at the next start or stop, or waited for at shutdown.
// Thread safety: every member may be called from any thread.
class SessionRegistry {
 public:
  static Json idle_status();

  ~SessionRegistry();

  // Stops the registered runner, if any, then registers and starts `runner`.
  void replace(const std::shared_ptr<SessionRunnerBase>& runner);
  // Takes the runner out of the slot and stops it (the slot is free for reads at once).
  void stop_active_session();
  Json get_session_status_payload();
  Json get_translation_log_payload();

  // Waits at most `bound` for stopped runners that are still shutting down; true when none is left.
  bool wait_for_stopped_runners(std::chrono::milliseconds bound);

 private:
  std::shared_ptr<SessionRunnerBase> take_from_slot();
  // Keeps a stopped runner until its thread has ended, and lets go of those that have.
  void retire(std::shared_ptr<SessionRunnerBase> runner);

  std::mutex change_lock_;   // one start or stop at a time changes which runner runs
  std::mutex session_lock_;  // the slot
  std::shared_ptr<SessionRunnerBase> session_runner_;
  std::mutex retired_lock_;
  std::vector<std::shared_ptr<SessionRunnerBase>> retired_;
};

}  // namespace tolkaris::api
