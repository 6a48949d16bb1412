// How long other requests wait while slow senders hold connections to the backend: polling routes
// (/api/health, /api/session/live-state) while 8 connections each send half a request head and stop,
// and a settings change while 48 connections each trickle a request body one byte every 3 s.
// Prints figures; asserts nothing.
//
//   bench_api_slow_senders [--program PATH] [--heads N] [--tricklers N] [--requests N]
// (the half heads are opened again whenever the backend cuts one off)
// (--program: another build of tolkaris-api-brain instead of the one beside the benchmark)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/backend_process.h"
#include "support/raw_http.h"

namespace {

using namespace std::chrono;
using namespace tolkaris::testing;

int flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

std::string text_flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

double at(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

// Each request on a fresh connection, one after another; failures are answers other than 200.
void latency(const BackendProcess& backend, const std::string& method, const std::string& path, const std::string& body,
             int requests, const char* label) {
  std::vector<double> ms;
  int failures = 0;
  for (int i = 0; i < requests; ++i) {
    const auto t0 = steady_clock::now();
    const std::string reply = raw_http_exchange(
        backend.port(), backend.request(method, path, body.empty() ? "" : "Content-Type: application/json\r\n", body),
        "127.0.0.1", seconds(30));
    const double took = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (raw_status(reply) != 200) ++failures;
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %-40s n=%d p50=%.1f ms p99=%.1f ms max=%.1f ms not-200=%d\n", label, requests, at(ms, 0.5),
              at(ms, 0.99), ms.empty() ? 0.0 : ms.back(), failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int heads = flag(argc, argv, "--heads", 8);
  const int tricklers = flag(argc, argv, "--tricklers", 48);
  const int requests = flag(argc, argv, "--requests", 20);
  const std::string program = text_flag(argc, argv, "--program");
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  BackendProcess backend({}, {}, program);
  if (!backend.wait_healthy()) {
    std::cerr << "backend did not start:\n" << backend.process().output();
    return 1;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n";
  std::printf("program: %s\n", program.empty() ? "this build" : program.c_str());
  std::printf("nothing held:\n");
  latency(backend, "GET", "/api/health", "", requests, "GET /api/health");
  latency(backend, "GET", "/api/session/live-state", "", requests, "GET /api/session/live-state");
  latency(backend, "PATCH", "/api/settings", "{}", requests, "PATCH /api/settings");

  // Half a request head on each connection, then nothing: the head never completes. A connection
  // the backend cuts off is opened again at once, as a client that keeps trying would.
  const auto open_half = [&](int i) {
    const int fd = raw_connect(backend.port());
    const std::string half =
        "GET " + std::string(i % 2 ? "/api/health" : "/api/session/live-state") + " HTTP/1.1\r\n" + host;
    [[maybe_unused]] auto sent = ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < heads; ++i) held.push_back(open_half(i));
  std::atomic<bool> holding{true};
  std::thread holder([&] {
    while (holding) {
      for (int i = 0; i < heads; ++i) {
        pollfd p{held[i], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          ::close(held[i]);
          held[i] = open_half(i);
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::printf("%d connections holding half a request head:\n", heads);
  latency(backend, "GET", "/api/health", "", requests, "GET /api/health");
  latency(backend, "GET", "/api/session/live-state", "", requests, "GET /api/session/live-state");
  holding = false;
  holder.join();
  for (int fd : held) ::close(fd);
  held.clear();
  std::this_thread::sleep_for(seconds(1));

  // Bodies that arrive one byte every 3 s: never idle long enough for a per-read time-out.
  for (int i = 0; i < tricklers; ++i) {
    const int fd = raw_connect(backend.port());
    const std::string head =
        "PATCH /api/settings HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    [[maybe_unused]] auto sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : held) [[maybe_unused]] auto sent = ::send(fd, " ", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 30 && trickling; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::printf("%d connections trickling a body one byte every 3 s:\n", tricklers);
  latency(backend, "PATCH", "/api/settings", "{}", std::max(1, requests / 10), "PATCH /api/settings");
  latency(backend, "GET", "/api/health", "", requests, "GET /api/health");
  trickling = false;
  trickle.join();
  for (int fd : held) ::close(fd);

  raw_http_exchange(backend.port(), backend.request("POST", "/api/shutdown"));
  backend.process().wait_for_exit(seconds(5));
  return 0;
}
