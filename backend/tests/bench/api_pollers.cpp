// Latency of the interface's polling routes under 64 concurrent pollers while a Listen session
// runs, and the backend's memory and CPU use. Prints figures; asserts nothing.
//
//   bench_api_pollers [--session-seconds N] [--poll-seconds N] [--pollers N]
//
// The real tolkaris-api-brain runs against the in-process stand-ins and the headless audio rig,
// with speech looping into the microphone for the whole session.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "support/audio_rig.h"
#include "support/backend_process.h"
#include "support/local_cloud_fixture.h"

namespace {

using namespace std::chrono;
using tolkaris::testing::AudioRig;
using tolkaris::testing::BackendProcess;
using tolkaris::testing::LocalCloudInstance;

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU time of the process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold blanks or parentheses, so the
  // search is for the last one. Skipping ") " lands on field 3, the state.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 to match the numbering of the proc manual, where fields 14 and 15 are
  // user and system time in clock ticks. At 100 ticks a second, 250 and 50 ticks make 3.0 s.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The result of one poller, or of all of them merged: ms holds the times of answers with status
// 200, and failures counts the other attempts. Only the merged result is sorted.
struct Figures {
  std::vector<double> ms;
  long failures = 0;
};

// Polls one path from several threads until a common deadline, then merges their results and sorts
// the times, which percentile and report rely on. An empty token sends no Authorization header.
Figures poll(int port, const std::string& path, const std::string& token, int pollers, seconds length) {
  // One slot per thread, written only by that thread and read after the join, so no lock is
  // needed.
  std::vector<Figures> per(pollers);
  std::vector<std::thread> threads;
  // The deadline is checked between requests only, so a request under way at that moment is
  // finished and counted, and the call can last longer than the given length.
  const auto end = steady_clock::now() + length;
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      httplib::Headers headers;
      if (!token.empty()) headers = {{"Authorization", "Bearer " + token}};
      while (steady_clock::now() < end) {
        const auto t0 = steady_clock::now();
        auto r = client.Get(path.c_str(), headers);
        if (!r || r->status != 200) {
          ++per[i].failures;
          // A backend that stopped answering is not hammered in a tight loop.
          std::this_thread::sleep_for(milliseconds(50));
          continue;
        }
        per[i].ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        // The interface waits 650 ms after each answer; the benchmark polls back to back.
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures all;
  for (auto& f : per) {
    all.ms.insert(all.ms.end(), f.ms.begin(), f.ms.end());
    all.failures += f.failures;
  }
  std::sort(all.ms.begin(), all.ms.end());
  return all;
}

// Expects ascending values and does not sort. With 1000 samples p=0.50 reads index 500; the clamp
// covers p=1, and no samples give 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// The rate divides the successful answers by the planned length, not the measured one: 5000
// answers over 5 s print as 1000/s. The maximum is the last element because the times are sorted.
void report(const std::string& path, const Figures& f, seconds length) {
  std::printf("%-26s requests=%zu (%.0f/s) p50=%.2f ms p99=%.2f ms max=%.2f ms failures=%ld\n", path.c_str(),
              f.ms.size(), static_cast<double>(f.ms.size()) / static_cast<double>(length.count()),
              percentile(f.ms, 0.50), percentile(f.ms, 0.99), f.ms.empty() ? 0.0 : f.ms.back(), f.failures);
}

int flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Covers the whole session, polling included; the quiet phase gets what the two polling rounds
  // leave over.
  const int session_seconds = flag(argc, argv, "--session-seconds", 20);
  const int poll_seconds = flag(argc, argv, "--poll-seconds", 5);
  const int pollers = flag(argc, argv, "--pollers", 64);

  // The rig comes up before the backend, whose audio devices it provides.
  AudioRig& rig = AudioRig::shared();
  LocalCloudInstance cloud;
  // Declared before the backend and therefore destroyed after it, so the directory is there for as
  // long as the process object.
  tolkaris::testing::TempDir dir;
  BackendProcess backend(cloud.backend_environment(), dir.path());
  if (!backend.wait_healthy()) {
    std::cerr << "backend did not start:\n" << backend.process().output();
    return 1;
  }
  const pid_t pid = backend.process().pid();
  const std::string token = cloud.access_token();
  httplib::Client client("127.0.0.1", backend.port());
  client.set_read_timeout(30, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};

  // One authorised request and a second's pause come before the idle figure, so the cost of
  // serving a first request is already in it.
  client.Get("/api/app-state", auth);
  std::this_thread::sleep_for(seconds(1));
  std::printf("RSS idle: %ld KiB\n", rss_kib(pid));

  const std::string wav = (dir.path() / "speech.wav").string();
  const std::string say = "espeak-ng -s 150 -w '" + wav +
                          "' 'Good morning everyone. Today we look at the results of the last quarter. Thank you.'";
  // Without the speech file there is nothing to feed the microphone, so the run ends before a
  // session is started.
  if (std::system(say.c_str()) != 0) return 1;

  auto start = client.Post("/api/session/test/start", auth, "", "application/json");
  if (!start || start->status != 200) {
    std::cerr << "session did not start: " << (start ? start->body : "no answer") << "\n";
    return 1;
  }
  std::printf("session started (Listen, %d s)\n", session_seconds);
  // Shared between main and the feeder thread, hence atomic. It is read only between two plays, so
  // the join at the end waits for the current play to return.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) rig.play_into_microphone(wav);
  });

  // CPU time and wall clock are read together here and again after the polling, so that both
  // differences cover the same span.
  const double cpu0 = cpu_seconds(pid);
  const auto t0 = steady_clock::now();
  // The two routes are polled one after the other, each for poll_seconds, so with the defaults
  // this phase takes about 10 s. Live-state is asked without a token, app-state with one.
  report("/api/session/live-state", poll(backend.port(), "/api/session/live-state", "", pollers, seconds(poll_seconds)),
         seconds(poll_seconds));
  report("/api/app-state", poll(backend.port(), "/api/app-state", token, pollers, seconds(poll_seconds)),
         seconds(poll_seconds));
  std::printf("(%d concurrent pollers each, back to back)\n", pollers);

  const double cpu1 = cpu_seconds(pid);
  const double polled_wall = duration<double>(steady_clock::now() - t0).count();
  // RSS once a minute while the session runs, to show whether memory grows.
  for (int left = std::max(0, session_seconds - static_cast<int>(polled_wall)); left > 0;) {
    // With 190 s left the steps are 60, 60, 60 and 10; with the default 20 s session about 10 s
    // remain, which makes a single step.
    const int step = std::min(left, 60);
    std::this_thread::sleep_for(seconds(step));
    left -= step;
    std::printf("  RSS at %3.0f s of session: %ld KiB\n", duration<double>(steady_clock::now() - t0).count(),
                rss_kib(pid));
    // Shows each reading as it is taken even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  const double cpu2 = cpu_seconds(pid);
  // Close to zero when polling used up the whole session, so the division below is guarded.
  const double quiet_wall = duration<double>(steady_clock::now() - t0).count() - polled_wall;

  auto live = client.Get("/api/session/live-state");
  // With exceptions turned off, a body that is not JSON gives a discarded value, and a missing
  // reply gives null. Neither is an object, so both print as "no answer".
  const auto state = live ? nlohmann::json::parse(live->body, nullptr, false) : nlohmann::json();
  std::printf("RSS after %d s of session: %ld KiB\n", session_seconds, rss_kib(pid));
  // CPU seconds over wall seconds: 3 s of CPU in 10 s is 30% of one core, and a process busy on
  // several cores can pass 100%.
  std::printf("CPU while polled: %.1f%% of one core; session only: %.1f%% of one core (%.0f s)\n",
              100.0 * (cpu1 - cpu0) / polled_wall, quiet_wall > 0 ? 100.0 * (cpu2 - cpu1) / quiet_wall : 0.0,
              quiet_wall);
  std::printf("session: %s, log entries: %zu\n",
              state.is_object() ? state["sessionStatus"].dump().c_str() : "no answer",
              state.is_object() ? state["translationLog"].size() : 0);

  // The feeder has to be told to stop before it is joined, or the join would never return; it has
  // to be joined before main returns, since destroying a joinable thread ends the program. The
  // early returns above all come before it is started.
  feeding = false;
  client.Post("/api/session/stop", "", "application/json");
  feeder.join();
  client.Post("/api/shutdown", "", "application/json");
  backend.process().wait_for_exit(seconds(5));
  return 0;
}
