#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace tolkaris::api {

// Turns SIGTERM and SIGINT into an orderly stop: one watcher thread runs `on_stop` when either
// arrives (once). So the process ends the way a shutdown request ends it, never in the middle of a
// device probe or a session. Call block() before any other thread starts, so that every thread
// blocks the signals; a signal that comes before the watcher exists waits for it. The destructor
// stops the watcher within 100 ms; the signals stay blocked.
class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread and so in every thread it starts afterwards.
  static void block();

  explicit StopSignals(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace tolkaris::api
