#pragma once

#include <chrono>
#include <functional>

namespace tolkaris::testing {

// Waits until `condition` holds, checking it every `poll`, for at most `limit`; true when it held.
// The condition is checked once more at the limit, so a slow last step still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace tolkaris::testing
