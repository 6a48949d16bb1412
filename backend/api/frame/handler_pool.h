#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tolkaris::api {

// The threads that run route handlers, apart from the I/O thread, so a handler that blocks (a call
// to the hosted service can take seconds) holds up neither the connections nor the polling routes.
// Threads start on demand up to `max_threads` and end after lingering idle, so an idle program keeps
// none. Jobs beyond what the threads take wait in a FIFO queue without a bound of its own: each job
// is one request whose connection waits for its answer, so the connections bound it.
// Thread-safe; stop() is idempotent and bounded in time.
class HandlerPool {
 public:
  HandlerPool(std::size_t max_threads, std::chrono::seconds linger);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `job`; false once the pool has stopped (the job is dropped).
  bool submit(std::function<void()> job);
  // Drops queued jobs and waits up to `bound` for running ones; a job still running after that
  // finishes on its own (it owns what it uses).
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolkaris::api
