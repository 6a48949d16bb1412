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
// Thread-safe; stop() is idempotent, joins every thread it started, and is bounded by the
// deadlines of the handlers' own calls.
class HandlerPool {
 public:
  HandlerPool(std::size_t max_threads, std::chrono::seconds linger);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `job`; false once the pool has stopped (the job is dropped).
  bool submit(std::function<void()> job);
  // Drops queued jobs and joins every thread: running jobs are waited for, and past `bound` the
  // console says a handler is late (each handler's outside calls have deadlines of their own).
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolkaris::api
