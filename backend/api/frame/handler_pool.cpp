#include "api/frame/handler_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tolkaris::api {

struct HandlerPool::State {
  std::size_t max_threads;
  std::chrono::seconds linger;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  static void run(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      ++self->idle;
      self->wake.wait_for(lock, self->linger, [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (self->stopping || self->queue.empty()) break;
      auto job = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      job();
      // The job's captures go before the lock is taken again: they may hold what waits for them.
      job = nullptr;
      lock.lock();
    }
    if (--self->threads == 0) self->done.notify_all();
  }
};

HandlerPool::HandlerPool(std::size_t max_threads, std::chrono::seconds linger) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
  state_->linger = linger;
}

HandlerPool::~HandlerPool() { stop(); }

bool HandlerPool::submit(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread([self = state_] { State::run(self); }).detach();
  }
  state_->wake.notify_one();
  return true;
}

void HandlerPool::stop(std::chrono::milliseconds bound) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->wake.notify_all();
  state_->done.wait_for(lock, bound, [this] { return state_->threads == 0; });
  lock.unlock();
}

}  // namespace tolkaris::api
