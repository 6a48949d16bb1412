/*
 * Runs short bodies on an OwnedThread and checks how it is joined: from several threads at once,
 * repeatedly, after its deadline, and by the destructor without a start. The deadline governs when
 * a late body is reported, not when waiting ends.
 */
#include "engine/support/owned_thread.h"

#include <atomic>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolkaris::engine {
namespace {

using namespace std::chrono_literals;

TEST(OwnedThread, JoinsFromManyThreadsAtOnceAfterTheBodyHasRun) {
  std::atomic<bool> stop{false};
  std::atomic<bool> returned{false};
  OwnedThread thread("TEST PUMP", 2s);
  thread.start([&] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    returned = true;
  });
  // The first body is still looping on the stop flag here, so a second start must be refused.
  EXPECT_THROW(thread.start([] {}), std::logic_error);
  stop = true;
  std::vector<std::thread> joiners;
  for (int i = 0; i < 4; ++i) joiners.emplace_back([&] { thread.join(); });
  for (auto& j : joiners) j.join();
  EXPECT_TRUE(returned);
  thread.join();
}

TEST(OwnedThread, BodyPastTheDeadlineIsNamedAndStillJoined) {
  std::atomic<bool> returned{false};
  ::testing::internal::CaptureStdout();
  {
    OwnedThread thread("TEST PUMP", 20ms);
    thread.start([&] {
      std::this_thread::sleep_for(200ms);
      returned = true;
    });
    thread.join();
    EXPECT_TRUE(returned);
  }
  // The reported 20 is the deadline, although the body takes about 200 ms.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr("TEST PUMP LATE waited_ms=20"));
}

TEST(OwnedThread, NeverStartedJoinsAtOnceAndSaysNothing) {
  ::testing::internal::CaptureStdout();
  { OwnedThread thread("TEST PUMP", 20ms); }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tolkaris::engine
