#include "bridge/command_queue.h"

namespace tolkaris::shell {

CommandQueue::CommandQueue() : worker_([this] { run(); }) {}

CommandQueue::~CommandQueue() {
  if (!stop(std::chrono::seconds(5))) {
    // A job that never returns must not take the process down with std::terminate.
    worker_.detach();
  }
}

bool CommandQueue::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool CommandQueue::stop(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  jobs_.clear();
  wake_.notify_all();
  if (!idle_.wait_for(lock, deadline, [this] { return worker_done_; })) return false;
  lock.unlock();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  return true;
}

void CommandQueue::run() {
  while (true) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  worker_done_ = true;
  idle_.notify_all();
}

}  // namespace tolkaris::shell
