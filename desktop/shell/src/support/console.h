#pragma once

#include <string>

namespace tolkaris::shell {

// One diagnostic line on standard output, flushed at once; safe from any thread.
void print_line(const std::string& line);

}  // namespace tolkaris::shell
