#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/support/named_error.h"

// Building blocks of the runtime thread's tasks: coroutines on one single-threaded executor that
// hand blocking calls to auxiliary threads and wait for them with deadlines and stop wake-ups.
namespace tolkaris::engine::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A wait that a deadline passed before the awaited thing happened.
class TimeoutError : public NamedError {
 public:
  using NamedError::NamedError;
  [[nodiscard]] std::string_view type_name() const noexcept override { return "TimeoutError"; }
};

// The name of an error's type as the engine's console lines show it: a NamedError's own, else
// "RuntimeError", "Exception" or "UnknownError" ("None" for no error).
std::string error_type_name(const std::exception_ptr& error);
std::string error_message(const std::exception_ptr& error);

// Waits of one component's tasks on its executor. A task waits for a condition with wait_until();
// anything that may make a condition true calls wake() on the executor; a stop from another thread
// calls wake_from_any_thread(). Not thread-safe except wake_from_any_thread().
class Waits {
 public:
  explicit Waits(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~Waits() = default;
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  // Suspends until `ready()` holds (true) or the deadline passes or `keep_waiting()` turns false (false).
  template <typename Ready, typename KeepWaiting>
  asio::awaitable<bool> wait_until(Ready ready, KeepWaiting keep_waiting,
                                   Clock::time_point deadline = Clock::time_point::max()) {
    asio::steady_timer timer(executor_, deadline);
    while (!ready()) {
      if (!keep_waiting() || Clock::now() >= deadline) co_return false;
      waiting_.insert(&timer);
      co_await timer.async_wait(kTuple);
      waiting_.erase(&timer);
    }
    co_return true;
  }

  // Wakes every waiting task to re-check its condition. Executor thread only.
  void wake() {
    for (auto* timer : waiting_) timer->cancel();
  }

  // Any thread: runs wake() on the executor. The executor's context must outlive this object.
  void wake_from_any_thread() {
    asio::post(executor_, [token = std::weak_ptr<Waits*>(token_)] {
      if (auto alive = token.lock()) (*alive)->wake();
    });
  }

  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }
  // Expires with this object, so a late completion posted by a given-up call can tell it is gone.
  [[nodiscard]] std::weak_ptr<Waits*> token() const { return token_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Waits*> token_ = std::make_shared<Waits*>(this);
  std::set<asio::steady_timer*> waiting_;
};

// A small pool of threads for blocking calls. A call goes to an idle thread; when every thread is
// busy a new one starts, up to `max_threads`; past that the call waits in the queue (unbounded,
// first in first out). A call only ever waits for calls handed out before it (a playback for its
// own speech fetch), so the queue may delay a call but never deadlocks. Idle threads wait for the
// next call until join_all(), which drops the calls not yet started, lets the running ones end by
// their own deadlines (their owner cancels them first) and joins every thread; the pool may be used
// again afterwards. Thread safety: every method from any thread, except join_all() from one of the
// pool's own calls.
class AuxThreads {
 public:
  static constexpr std::size_t DEFAULT_MAX_THREADS = 8;

  explicit AuxThreads(std::size_t max_threads = DEFAULT_MAX_THREADS);
  ~AuxThreads() { join_all(); }
  AuxThreads(const AuxThreads&) = delete;
  AuxThreads& operator=(const AuxThreads&) = delete;

  void spawn(std::function<void()> fn);
  // Drops the calls not started yet, waits for the running ones and joins every thread.
  void join_all();

  // Calls handed out and not finished (queued or running).
  [[nodiscard]] std::size_t pending();
  // Threads the pool holds now.
  [[nodiscard]] std::size_t threads();

 private:
  void work();
  // Starts a thread when the queue holds more calls than idle threads can take. Lock held.
  void grow_locked();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool closing_ = false;
};

// The outcome of one blocking call, written by its thread and read on the executor after the
// completion has been posted there.
template <typename R>
struct CallState {
  bool done = false;
  std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
  std::exception_ptr error;
};

// Runs `fn` on an auxiliary thread and waits for it on `waits`' executor until it returns, the
// deadline passes (TimeoutError) or `keep_waiting()` turns false (returns nullopt / false). A call
// that is given up on goes on running; its result is dropped.
template <typename Fn, typename KeepWaiting>
auto call_blocking(Waits& waits, AuxThreads& aux, Fn fn, KeepWaiting keep_waiting,
                   Clock::time_point deadline = Clock::time_point::max())
    -> asio::awaitable<
        std::conditional_t<std::is_void_v<std::invoke_result_t<Fn>>, bool, std::optional<std::invoke_result_t<Fn>>>> {
  using R = std::invoke_result_t<Fn>;
  auto state = std::make_shared<CallState<R>>();
  aux.spawn([state, fn = std::move(fn), token = waits.token(), executor = waits.executor()]() mutable {
    auto wake = [token] {
      if (auto alive = token.lock()) (*alive)->wake();
    };
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      // Everything the result holds moves to the executor, which drops it last: the exception is
      // freed on the thread that read it.
      asio::post(executor, [state = std::move(state), error = std::move(error), wake = std::move(wake)] {
        state->error = error;
        state->done = true;
        wake();
      });
    } else {
      std::optional<R> value;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [state = std::move(state), error = std::move(error), value = std::move(value),
                            wake = std::move(wake)]() mutable {
        state->value = std::move(value);
        state->error = error;
        state->done = true;
        wake();
      });
    }
  });
  const bool finished = co_await waits.wait_until([&] { return state->done; }, keep_waiting, deadline);
  if (!finished) {
    if (keep_waiting() && Clock::now() >= deadline) throw TimeoutError("timed out");
    if constexpr (std::is_void_v<R>) {
      co_return false;
    } else {
      co_return std::nullopt;
    }
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (std::is_void_v<R>) {
    co_return true;
  } else {
    co_return std::move(state->value);
  }
}

}  // namespace tolkaris::engine::runtime
