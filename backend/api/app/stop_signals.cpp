/*
 * Keeps SIGTERM and SIGINT blocked and collects them with sigtimedwait on a watcher thread, so the
 * stop callback runs as ordinary thread code and not inside a signal handler.
 */
#include "api/app/stop_signals.h"

#include <pthread.h>

#include <ctime>
#include <utility>

namespace tolkaris::api {

namespace {

sigset_t stop_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void StopSignals::block() {
  const sigset_t signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

StopSignals::StopSignals(std::function<void()> on_stop) {
  block();
  watcher_ = std::thread([this, on_stop = std::move(on_stop)] {
    const sigset_t signals = stop_signal_set();
    const timespec poll{0, 100'000'000};
    while (!done_.load()) {
      // A timeout or interrupted wait returns -1, and the loop then looks at done_ again.
      if (sigtimedwait(&signals, nullptr, &poll) > 0) {
        on_stop();
        return;
      }
    }
  });
}

StopSignals::~StopSignals() {
  done_.store(true);
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace tolkaris::api
