#include "engine/support/json_depth.h"

#include <string>

#include <gtest/gtest.h>

namespace tolkaris::engine {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    bool within;
  } cases[] = {
      {"", true},
      {"{}", true},
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(kMaxJsonDepth + 1, '{', '}'), false},
      // Siblings do not add up: depth is the deepest path, not the count of containers.
      {"[" + nested(40) + "," + nested(40) + "]", true},
      // Brackets inside strings, escaped quotes included, are text.
      {"{\"a\":\"" + std::string(200, '[') + "\"}", true},
      {"{\"a\":\"\\\"" + std::string(200, '{') + "\"}", true},
      // A string that ends in an escaped backslash closes; the brackets after it count.
      {"[\"\\\\\"," + nested(kMaxJsonDepth) + "]", false},
      // Stray closers cannot buy depth for the brackets that follow.
      {std::string(100, ']') + nested(kMaxJsonDepth + 1), false},
      {nested(100000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text), c.within) << c.text.substr(0, 80);
}

}  // namespace
}  // namespace tolkaris::engine
