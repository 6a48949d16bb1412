#include "api/app/stop_signals.h"

#include <pthread.h>

#include <ctime>
#include <utility>

namespace tolkaris::api {

StopSignals::StopSignals(std::function<void()> on_stop) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  watcher_ = std::thread([this, on_stop = std::move(on_stop)] {
    const timespec poll{0, 100'000'000};
    while (!done_.load()) {
      if (sigtimedwait(&signals_, nullptr, &poll) > 0) {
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
