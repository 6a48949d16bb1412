/*
 * Writes whole lines to standard output under one process-wide lock, so lines printed through it
 * do not mix.
 */
#include "support/console.h"

#include <cstdio>
#include <mutex>

namespace tolkaris::shell {

void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tolkaris::shell
