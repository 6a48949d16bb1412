// Prints the backend frame's figures: cold start to the first healthy answer, idle RSS, and
// /api/health latency and throughput under 64 concurrent keep-alive clients.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/backend_process.h"
#include "support/raw_http.h"

using namespace std::chrono;
using tolkaris::testing::BackendProcess;

namespace {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is six characters long; stol then skips the padding and stops at the unit. The
    // result is -1 when the file or the line is absent.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = 64;
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 500;

  std::vector<double> cold;
  for (int run = 0; run < 5; ++run) {
    // The clock starts before the process is created, so the cost of spawning it is part of the
    // cold start.
    const auto t0 = steady_clock::now();
    BackendProcess backend;
    while (tolkaris::testing::raw_status(tolkaris::testing::raw_http_exchange(
               backend.port(), backend.request("GET", "/api/health"), "127.0.0.1", milliseconds(200))) != 200) {
      std::this_thread::sleep_for(microseconds(200));
      // After 20 s the run gives up, and its elapsed time still goes into the figures.
      if (steady_clock::now() - t0 > seconds(20)) break;
    }
    cold.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::printf("cold start exec -> first healthy /api/health: median %.1f ms (min %.1f, max %.1f, 5 runs)\n",
              percentile(cold, 0.5), *std::min_element(cold.begin(), cold.end()),
              *std::max_element(cold.begin(), cold.end()));

  BackendProcess backend;
  backend.wait_healthy();
  std::this_thread::sleep_for(seconds(1));
  std::printf("idle RSS: %ld KiB\n", rss_kib(backend.process().pid()));

  // Sized before the threads start, so the outer vector never moves and each thread fills only its
  // own element without a lock.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const auto start = steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    // The index is captured by value because the loop goes on changing it; what is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", backend.port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      latencies[c].reserve(per_client);
      for (int i = 0; i < per_client; ++i) {
        const auto t = steady_clock::now();
        auto res = client.Get("/api/health");
        // A failed request is counted here and its time is still recorded, so 64 clients with 500
        // requests give 32000 samples whatever the outcome.
        if (!res || res->status != 200) ++failures;
        latencies[c].push_back(duration<double, std::micro>(steady_clock::now() - t).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  // The wall time runs from before the first thread was created to after the last join, so
  // connection set-up lowers the requests per second a little.
  const double seconds_taken = duration<double>(steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf(
      "/api/health, %d keep-alive clients x %d requests: p50 %.0f us, p99 %.0f us, max %.0f us, "
      "%.0f requests/s, %d failures\n",
      clients, per_client, percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0),
      static_cast<double>(all.size()) / seconds_taken, failures.load());
  std::printf("RSS after load: %ld KiB\n", rss_kib(backend.process().pid()));
  return 0;
}
