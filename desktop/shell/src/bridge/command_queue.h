#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolkaris::shell {

// Runs queued jobs on one worker thread, one at a time in submission order, so long commands
// (a 30 s backend start, an installer run) never hold the window's UI thread.
// The queue is unbounded: the page sends a handful of commands at a time.
// Thread safety: submit() and stop() may be called from any thread; stop() is idempotent.
class CommandQueue {
 public:
  using Job = std::function<void()>;
  static constexpr std::chrono::seconds kDestroyWait{5};

  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // False once the queue is stopped (the job is dropped).
  bool submit(Job job);
  // Drops jobs not yet started and waits up to `deadline` for the running one, then joins the
  // worker. False when the running job did not finish in time: the owner first cancels what its
  // jobs wait on, so that is a stuck job, and the owner ends the process. Called from a job, it
  // only stops the queue. The destructor stops with kDestroyWait and ends the process past it.
  bool stop(std::chrono::milliseconds deadline);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool worker_done_ = false;
  std::mutex join_mutex_;  // one join of the worker at a time
  std::thread worker_;
};

}  // namespace tolkaris::shell
