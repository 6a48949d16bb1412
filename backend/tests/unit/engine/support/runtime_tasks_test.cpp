// Blocking calls handed to auxiliary threads and awaited on the runtime's executor.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
  EXPECT_LT(aux.pending(), 20u);
  aux.join_all();
  EXPECT_EQ(aux.pending(), 0u);
}

TEST(CallBlocking, ResultDeadlineAndStopEachEndTheWait) {
  asio::io_context ioc;
  Waits waits(ioc.get_executor());
  AuxThreads aux;
  std::atomic<bool> keep{true};
  std::optional<int> value;
  std::string timed_out;
  std::optional<int> stopped = 0;
  Clock::duration stop_took{};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        value = co_await call_blocking(waits, aux, [] { return 42; }, [&] { return keep.load(); });
        try {
          co_await call_blocking(
              waits, aux, [] { std::this_thread::sleep_for(300ms); return 1; }, [&] { return keep.load(); },
              Clock::now() + 50ms);
        } catch (const TimeoutError& e) {
          timed_out = e.what();
        }
        const auto t0 = Clock::now();
        stopped = co_await call_blocking(waits, aux, [] { std::this_thread::sleep_for(500ms); return 2; },
                                         [&] { return keep.load(); });
        stop_took = Clock::now() - t0;
      },
      asio::detached);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    keep = false;
    waits.wake_from_any_thread();
  });
  ioc.run();
  stopper.join();
  aux.join_all();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(timed_out, "timed out");
  EXPECT_FALSE(stopped.has_value());
  EXPECT_LT(stop_took, 400ms);
  EXPECT_EQ(error_type_name(std::make_exception_ptr(TimeoutError("x"))), "TimeoutError");
}

}  // namespace
}  // namespace tolkaris::engine::runtime
