#pragma once

#include <sys/types.h>

#include <string>

namespace tolkaris::shell {

// Gone, or a zombie waiting for a parent that is not ours to reap it.
bool process_gone(pid_t pid);

// A live tolkaris-ui whose environment carries TOLKARIS_SHELL_TEST_RUN=`run_token` (so one that a
// program started itself, as a restart does, is found too), other than `except`; -1 when none.
pid_t find_marked_instance(const std::string& run_token, pid_t except = -1);

}  // namespace tolkaris::shell
