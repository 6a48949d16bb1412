// Blocking calls handed to auxiliary threads and awaited on the runtime's executor.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/audio/audio_layer.h"
#include "engine/brain/brain_client.h"
#include "engine/net/http_client.h"
#include "engine/support/runtime_tasks.h"

namespace tolkaris::engine::runtime {
namespace {

using namespace std::chrono_literals;

TEST(AuxThreads, FinishedCallsAreReapedAsNewOnesStart) {
  AuxThreads aux;
  for (int i = 0; i < 200; ++i) {
    aux.spawn([] {});
    std::this_thread::sleep_for(1ms);
  }
  // A finished call may stay counted until a later spawn reaps it, so the limit leaves slack;
  // without reaping, the count would reach 200.
  EXPECT_LT(aux.pending(), 20u);
  aux.join_all();
  EXPECT_EQ(aux.pending(), 0u);
}

// Threads are reused and capped; calls past the cap wait their turn in order, and join_all() drops
// the waiting ones and leaves no thread behind.
TEST(AuxThreads, ThreadsAreReusedAndCappedAndJoinAllLeavesNone) {
  AuxThreads aux(3);
  for (int i = 0; i < 50; ++i) {
    aux.spawn([] {});
    std::this_thread::sleep_for(1ms);
  }
  // A second thread is allowed because 1 ms may be too short for the previous call to finish
  // before the next spawn.
  EXPECT_LE(aux.threads(), 2u) << "sequential calls each got a thread of their own";

  std::promise<void> release;
  // A shared future lets all three calls wait on one promise, each through its own copy.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> dropped_ran{0};
  for (int i = 0; i < 3; ++i) {
    aux.spawn([&started, gate] {
      ++started;
      gate.wait();
    });
  }
  for (int i = 0; i < 4; ++i) aux.spawn([&dropped_ran] { ++dropped_ran; });
  // Polls for up to about a second (200 times 5 ms). All three blockers must hold their threads
  // before the counts are read and before join_all(), which drops calls that have not started.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && started.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    return started.load() == 3;
  }());
  EXPECT_EQ(aux.threads(), 3u);
  // Three running calls plus four waiting ones.
  EXPECT_EQ(aux.pending(), 7u);

  // join_all() blocks until the running calls return, so the gate has to be opened from another
  // thread. The 50 ms give join_all() time to drop the waiting calls first; opened earlier, the
  // freed threads could pick them up.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  aux.join_all();
  releaser.join();
  EXPECT_EQ(dropped_ran.load(), 0) << "calls not yet started ran after join_all()";
  EXPECT_EQ(aux.threads(), 0u);
  EXPECT_EQ(aux.pending(), 0u);

  // Usable again after a join.
  std::promise<int> again;
  aux.spawn([&again] { again.set_value(7); });
  EXPECT_EQ(again.get_future().get(), 7);
}

TEST(CallBlocking, ResultDeadlineAndStopEachEndTheWait) {
  asio::io_context ioc;
  Waits waits(ioc.get_executor());
  AuxThreads aux;
  std::atomic<bool> keep{true};
  std::optional<int> value;
  std::string timed_out;
  // Starts with a value, so that finding it empty at the end proves the stopped call assigned an
  // empty result.
  std::optional<int> stopped = 0;
  Clock::duration stop_took{};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        value = co_await call_blocking(
            waits, aux, [] { return 42; }, [&] { return keep.load(); });
        try {
          // The body needs 300 ms against a deadline of 50 ms, so the wait ends by throwing while
          // the body is still asleep on its thread.
          co_await call_blocking(
              waits, aux,
              [] {
        std::this_thread::sleep_for(300ms);
        return 1;
              },
              [&] { return keep.load(); }, Clock::now() + 50ms);
        } catch (const TimeoutError& e) {
          timed_out = e.what();
        }
        const auto t0 = Clock::now();
        stopped = co_await call_blocking(
            waits, aux,
            [] {
      std::this_thread::sleep_for(500ms);
      return 2;
            },
            [&] { return keep.load(); });
        stop_took = Clock::now() - t0;
      },
      asio::detached);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    // The flag is cleared before the wake, so that a wait woken by it already sees the stop.
    keep = false;
    waits.wake_from_any_thread();
  });
  ioc.run();
  stopper.join();
  // The two abandoned bodies can outlast the coroutine; this waits for them to finish.
  aux.join_all();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(timed_out, "timed out");
  EXPECT_FALSE(stopped.has_value());
  // The third call starts about 50 ms in and the stop comes at about 200 ms, so the wait should
  // last near 150 ms; waiting for the body would take 500 ms.
  EXPECT_LT(stop_took, 400ms);
  EXPECT_EQ(error_type_name(std::make_exception_ptr(TimeoutError("x"))), "TimeoutError");
}

// The console lines name each kind of error the engine raises; a subclass keeps its family's name.
TEST(ErrorTypeName, NamesEachKindOfError) {
  class RefusedAnswer : public BrainError {
   public:
    using BrainError::BrainError;
  };
  // The flag on the second NetworkError turns its name into TimeoutError. A logic_error falls back
  // to "Exception", and a thrown value that is not an exception, such as 42, to "UnknownError".
  const struct {
    std::exception_ptr error;
    const char* name;
  } cases[] = {
      {nullptr, "None"},
      {std::make_exception_ptr(TimeoutError("x")), "TimeoutError"},
      {std::make_exception_ptr(net::NetworkError("x")), "NetworkError"},
      {std::make_exception_ptr(net::NetworkError("x", true)), "TimeoutError"},
      {std::make_exception_ptr(BrainError("x")), "BrainError"},
      {std::make_exception_ptr(RefusedAnswer("x")), "BrainError"},
      {std::make_exception_ptr(AudioError("x")), "AudioError"},
      {std::make_exception_ptr(std::runtime_error("x")), "RuntimeError"},
      {std::make_exception_ptr(std::logic_error("x")), "Exception"},
      {std::make_exception_ptr(42), "UnknownError"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_type_name(c.error), c.name);
}

}  // namespace
}  // namespace tolkaris::engine::runtime
