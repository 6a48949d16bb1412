#include "engine/support/runtime_tasks.h"

#include <algorithm>

namespace tolkaris::engine::runtime {

AuxThreads::AuxThreads(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

void AuxThreads::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    if (!closing_) {
      try {
        grow_locked();
      } catch (...) {
        // No thread at all to run it: the caller learns at once instead of waiting for nothing.
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
  }
  wake_.notify_one();
}

void AuxThreads::grow_locked() {
  // Threads not running a call (idle or just started) will take queued calls.
  while (queue_.size() > threads_.size() - running_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  }
}

void AuxThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (closing_) return;
    std::function<void()> call = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      call();
    } catch (...) {
      // A call reports its own outcome; one that throws anyway must not end the thread.
    }
    // What the call holds goes with it, outside the lock.
    call = nullptr;
    lock.lock();
    --running_;
  }
}

void AuxThreads::join_all() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();
  for (auto& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  closing_ = false;
  // Calls handed out while the pool closed wait for it to end, then run.
  if (!queue_.empty()) {
    grow_locked();
    wake_.notify_all();
  }
}

std::size_t AuxThreads::pending() {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_;
}

std::size_t AuxThreads::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::string error_type_name(const std::exception_ptr& error) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const NamedError& e) {
    return std::string(e.type_name());
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "UnknownError";
  }
}

std::string error_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace tolkaris::engine::runtime
