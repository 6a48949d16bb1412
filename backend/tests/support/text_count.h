#pragma once

#include <cstddef>
#include <string>

namespace tolkaris::testing {

// How many times `part` occurs in `text`, overlapping ones counted.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace tolkaris::testing
