#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace tolkaris::engine {

// Writes one line to standard output and flushes it. Bytes that are not valid UTF-8 are written as
// '?', so printing never fails on odd text. Lines from several threads never interleave.
void print_line(std::string_view line);

// Joins the values' text forms with single blanks and prints them as one line.
template <typename... Values>
void safe_print(const Values&... values) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << values, first = false), ...);
  print_line(out.str());
}

}  // namespace tolkaris::engine
