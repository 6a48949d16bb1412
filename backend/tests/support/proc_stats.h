#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <sys/types.h>

namespace tolkaris::testing {

// What a running process holds, read from /proc/<pid>: resident memory, threads and open
// descriptors.
struct ProcSample {
  long rss_kb = 0;
  int threads = 0;
  int descriptors = 0;
};

std::ostream& operator<<(std::ostream& out, const ProcSample& sample);

// The sample of `pid` now; nothing when the process is gone.
std::optional<ProcSample> sample_process(pid_t pid);

// How far a later sample may stay above an idle baseline and still count as back at it.
struct BaselineSlack {
  int threads = 0;
  int descriptors = 0;
  long rss_kb = 8 * 1024;
};

// Waits until `pid` is back within `slack` of `baseline` (threads, descriptors and RSS), or the
// time runs out; returns the last sample taken.
ProcSample wait_for_baseline(pid_t pid, const ProcSample& baseline, const BaselineSlack& slack,
                             std::chrono::milliseconds timeout);
bool within(const ProcSample& sample, const ProcSample& baseline, const BaselineSlack& slack);

}  // namespace tolkaris::testing
