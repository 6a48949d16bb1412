#include "api/frame/handler_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tolkaris::api {

struct HandlerPool::State {
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  std::size_t max_threads;
  std::chrono::seconds linger;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  // Every thread the pool started and has not joined yet; ended ones are joined at the next submit.
  std::list<Worker> workers;

  // Takes the workers whose threads have ended, to be joined outside the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> ended;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->ended) {
        ended.push_back(std::move(it->thread));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    return ended;
  }

  static void run(const std::shared_ptr<State>& self, Worker* me) {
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
    me->ended = true;
    if (--self->threads == 0) self->done.notify_all();
  }
};

HandlerPool::HandlerPool(std::size_t max_threads, std::chrono::seconds linger) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<std::size_t>(max_threads, 1);
  state_->linger = linger;
}

HandlerPool::~HandlerPool() { stop(); }

bool HandlerPool::submit(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(job));
    if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
      ++state_->threads;
      auto& worker = state_->workers.emplace_back();
      worker.thread = std::thread([self = state_, me = &worker] { State::run(self, me); });
    }
    state_->wake.notify_one();
    ended = state_->take_ended();
  }
  // An ended thread has left the lock for good, so joining it waits only for its return.
  for (auto& t : ended) t.join();
  return true;
}

void HandlerPool::stop(std::chrono::milliseconds bound) {
  std::deque<std::function<void()>> dropped;
  std::list<State::Worker> workers;
  bool in_time = true;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->wake.notify_all();
    in_time = state_->done.wait_for(lock, bound, [this] { return state_->threads == 0; });
    workers.swap(state_->workers);
  }
  // A handler still running past the bound is waited for all the same (its calls carry deadlines of
  // their own), so no thread outlives the pool; the console says so.
  if (!in_time) std::fprintf(stderr, "API HANDLER POOL LATE -> a handler runs past the stop's bound\n");
  for (auto& w : workers) w.thread.join();
}

}  // namespace tolkaris::api
