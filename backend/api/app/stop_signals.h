#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tolkaris::api {

// Turns SIGTERM and SIGINT into an orderly stop: the signals are blocked in this thread and in every
// thread started after it, and one watcher thread runs `on_stop` when either arrives (once). So the
// process ends the way a shutdown request ends it, never in the middle of a device probe or a
// session. Create it before any other thread is started. The destructor stops the watcher within
// 100 ms; the signals stay blocked.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t signals_{};
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace tolkaris::api
