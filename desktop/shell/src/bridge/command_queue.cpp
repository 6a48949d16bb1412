#include "bridge/command_queue.h"

#include <cstdio>
#include <cstdlib>

#include "support/console.h"

namespace tolkaris::shell {

CommandQueue::CommandQueue() : worker_([this] { run(); }) {}

CommandQueue::~CommandQueue() {
  if (stop(kDestroyWait)) return;
  // The stuck job may use what this queue's owner frees next; ending the process is the one end
  // that neither hangs nor lets it run on over freed memory.
  print_line("A command was still running when its queue was destroyed; Tolkaris exits");
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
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
  std::deque<Job> dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  dropped.swap(jobs_);
  wake_.notify_all();
  // A job that stops its own queue: the worker ends once the job returns, and the owner joins it.
  if (worker_.get_id() == std::this_thread::get_id()) return true;
  if (!idle_.wait_for(lock, deadline, [this] { return worker_done_; })) return false;
  lock.unlock();
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  if (worker_.joinable()) worker_.join();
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
