#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolkaris::engine {

// A thread that its owner joins, never leaves running: the owner stops what the thread runs (a
// flag, a closed queue) so that it returns soon, and join() waits for that up to a deadline. A
// missed deadline is printed as "<name> LATE" before the join goes on, so a hang is seen, not hidden.
//
// Thread safety: start() once, before any join(); join() from any thread but this one's own, any
// number of times, also concurrently. The destructor joins.
class OwnedThread {
 public:
  explicit OwnedThread(std::string name, std::chrono::milliseconds deadline)
      : name_(std::move(name)), deadline_(deadline) {}
  ~OwnedThread() { join(); }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  void start(std::function<void()> body);
  // Waits for the body to return, at most the deadline before saying so, and joins.
  void join();
  [[nodiscard]] bool started() const;

 private:
  const std::string name_;
  const std::chrono::milliseconds deadline_;
  std::mutex join_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool started_ = false;
  bool ended_ = true;
  std::thread thread_;
};

}  // namespace tolkaris::engine
