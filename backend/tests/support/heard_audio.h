#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolkaris::testing {

// Comparing what a device played with what it should have played. A real-time output that runs dry
// for a moment (a busy machine, speech arriving at its own pace) plays silence in between, and a
// stream starts and ends with silence around its content: silent frames (every channel zero) are
// left out on both sides. What remains must be the expected content, unchanged.

// The frames of interleaved `samples` that are not silent, in order.
std::vector<std::int16_t> sound_of(const std::vector<std::int16_t>& samples, int channels);

// Empty when `heard` is exactly `expected`, silence left out; otherwise where the two part, in a
// line fit for a failure message.
std::string sound_difference(const std::vector<std::int16_t>& heard, const std::vector<std::int16_t>& expected,
                             int channels);

// Empty when each of `pieces` is heard whole, one after the other in the given order, silence left
// out (other sound may lie between them); otherwise which piece is missing, cut short, out of order
// or mixed with another, and how much of it was heard.
std::string heard_in_order(const std::vector<std::int16_t>& heard, const std::vector<std::vector<std::int16_t>>& pieces,
                           int channels);

}  // namespace tolkaris::testing
