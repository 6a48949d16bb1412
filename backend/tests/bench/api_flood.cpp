// How long a fresh client waits for /api/health while thousands of connections are held open to
// the backend (idle ones, and some with a request head that never ends). Prints figures; asserts
// nothing.
//
//   bench_api_flood [--held N] [--requests N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/backend_process.h"
#include "support/proc_stats.h"
#include "support/raw_http.h"

namespace {

using namespace std::chrono;
using namespace tolkaris::testing;

int flag(int argc, char** argv, const std::string& name, int fallback) {
  // Stops one short of the end so that a value always follows the name; a flag given last
  // therefore yields the fallback.
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// Sends the requests one after another and times only those answered with 200; the rest are
// counted as failures and stay out of the percentiles.
void health_latency(const BackendProcess& backend, int requests, const char* label) {
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < requests; ++i) {
    const auto t0 = steady_clock::now();
    const std::string reply = raw_http_exchange(backend.port(), backend.request("GET", "/api/health"));
    if (raw_status(reply) != 200) {
      ++failures;
      continue;
    }
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) {
    // With 200 samples p=0.5 picks index 100; the clamp keeps p=1 inside the vector, and an empty
    // vector gives 0.
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
  };
  std::printf("%-34s requests=%d p50=%.2f ms p99=%.2f ms max=%.2f ms failures=%d\n", label, requests, at(0.5), at(0.99),
              ms.empty() ? 0.0 : ms.back(), failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int held_count = flag(argc, argv, "--held", 2000);
  const int requests = flag(argc, argv, "--requests", 200);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Each held connection costs a descriptor, so the soft limit is raised to the hard one. This
  // comes before the backend starts because a child process inherits the limits.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  BackendProcess backend;
  if (!backend.wait_healthy()) {
    std::cerr << "backend did not start:\n" << backend.process().output();
    return 1;
  }
  const pid_t pid = backend.process().pid();
  health_latency(backend, requests, "/api/health, nothing held");
  std::cout << "idle backend: " << sample_process(pid).value_or(ProcSample{}) << "\n";

  std::vector<int> held;
  const auto t0 = steady_clock::now();
  for (int i = 0; i < held_count; ++i) {
    const int fd = raw_connect(backend.port());
    // The first failed connect ends the filling, which is why the line printed below reports
    // held.size() and not the number asked for.
    if (fd < 0) break;
    // With 2000 connections, 200 get this partial head. It lacks the blank line that ends a head,
    // so the server is left waiting for more.
    if (i % 10 == 0) {
      const std::string partial = "GET /api/app-state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      // MSG_NOSIGNAL turns a connection the peer has already closed into an error return;
      // otherwise SIGPIPE would end the benchmark.
      [[maybe_unused]] auto sent = ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    }
    held.push_back(fd);
  }
  std::printf("held %zu connections in %.0f ms (every tenth with an unfinished request head)\n", held.size(),
              duration<double, std::milli>(steady_clock::now() - t0).count());
  health_latency(backend, requests, "/api/health, connections held");
  std::cout << "backend while held: " << sample_process(pid).value_or(ProcSample{}) << "\n";

  for (int fd : held) ::close(fd);
  // This sample is printed only if the one taken six seconds later yields nothing.
  const ProcSample after = wait_for_baseline(pid, ProcSample{0, 1 << 30, 1 << 30}, BaselineSlack{}, seconds(0));
  std::this_thread::sleep_for(seconds(6));
  std::cout << "backend 6 s after closing them: " << sample_process(pid).value_or(after) << "\n";
  return 0;
}
