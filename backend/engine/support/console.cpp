/*
 * Cleans and terminates the whole line before taking the process-wide lock, so the lock covers
 * just the write and the flush.
 */
#include "engine/support/console.h"

#include <cstdio>
#include <mutex>

namespace tolkaris::engine {
namespace {

std::mutex& console_mutex() {
  // A function-local static is initialised thread-safely on first use, so printing works even from
  // other static initialisers.
  static std::mutex m;
  return m;
}

// Replaces every malformed UTF-8 sequence with '?'.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80                   ? 1
                      : (b0 >= 0xC2 && b0 < 0xE0) ? 2
                      : (b0 >= 0xE0 && b0 < 0xF0) ? 3
                      : (b0 >= 0xF0 && b0 < 0xF5) ? 4
                                                  : 0;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Skipping one byte lets the next be examined as a possible start: bytes C3 41 come out as
      // "?A".
      out.push_back('?');
      ++i;
    }
  }
  return out;
}

}  // namespace

void print_line(std::string_view line) {
  std::string text = printable(line);
  text.push_back('\n');
  std::lock_guard lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tolkaris::engine
