#include "support/proc_stats.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace tolkaris::testing {

std::ostream& operator<<(std::ostream& out, const ProcSample& sample) {
  return out << "rss " << sample.rss_kb << " kB, " << sample.threads << " threads, " << sample.descriptors
             << " descriptors";
}

std::optional<ProcSample> sample_process(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir / "status");
  if (!status) return std::nullopt;
  ProcSample sample;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> sample.rss_kb;
    } else if (key == "Threads:") {
      status >> sample.threads;
    }
    status.ignore(4096, '\n');
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++sample.descriptors;
  }
  if (ec || sample.threads == 0) return std::nullopt;
  return sample;
}

bool within(const ProcSample& sample, const ProcSample& baseline, const BaselineSlack& slack) {
#if defined(__has_feature)
#define TOLKARIS_HAS_FEATURE(x) __has_feature(x)
#else
#define TOLKARIS_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || TOLKARIS_HAS_FEATURE(thread_sanitizer) || \
    TOLKARIS_HAS_FEATURE(address_sanitizer)
  // ThreadSanitizer's shadow memory and history grow with what the process touches and are never
  // given back; AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB so that a late
  // use is caught. In those builds resident memory says nothing about the program's own (leaks are
  // LeakSanitizer's job there, at every exit).
  constexpr bool rss_counts = false;
#else
  constexpr bool rss_counts = true;
#endif
#undef TOLKARIS_HAS_FEATURE
  return sample.threads <= baseline.threads + slack.threads &&
         sample.descriptors <= baseline.descriptors + slack.descriptors &&
         (!rss_counts || sample.rss_kb <= baseline.rss_kb + slack.rss_kb);
}

ProcSample wait_for_baseline(pid_t pid, const ProcSample& baseline, const BaselineSlack& slack,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcSample last;
  for (;;) {
    if (auto now = sample_process(pid)) last = *now;
    if (within(last, baseline, slack) || std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tolkaris::testing
