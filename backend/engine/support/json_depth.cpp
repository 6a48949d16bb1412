/*
 * Scans the text once without recursion, counting open brackets and stopping at the first one
 * beyond the limit, so "[[1]]" fails with a limit of 1.
 */
#include "engine/support/json_depth.h"

namespace tolkaris::engine {

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++depth > max_depth) return false;
        break;
      case '}':
      case ']':
        // Unbalanced closers make the text invalid; the parser reports that.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace tolkaris::engine
