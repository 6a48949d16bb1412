/*
 * Polls a condition against a steady-clock deadline, sleeping between checks; with a zero or
 * negative limit the loop is skipped and the condition is checked once.
 */
#include "support/eventually.h"

#include <thread>

namespace tolkaris::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace tolkaris::testing
