// How soon tolkaris-api-brain answers its health check after exec, how long its device listing
// (GET /api/audio/devices) takes, first and warm, and what its idle memory is made of (resident size
// per mapped file, from /proc/PID/smaps), on the headless audio rig. With `--before PATH` another
// build of the program runs beside this one; with `--audio-layers` this build runs twice, over
// PortAudio (TOLKARIS_AUDIO_LAYER=portaudio) and over the sound server (the default). The runs are
// interleaved, so the columns are measured side by side. Prints figures; asserts nothing.
//
// Usage: bench_backend_start [--before PATH] [--after PATH] [--audio-layers] [--runs N] [--system-audio]
// (--after: another build of this program instead of the one beside the benchmark)
// (--system-audio: the machine's own sound configuration instead of the rig's)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/audio_rig.h"
#include "support/child_process.h"
#include "support/raw_http.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Program {
  std::string label;
  std::string path;
  std::map<std::string, std::string> env;
  std::vector<double> healthy_ms;
  std::vector<double> first_listing_ms;  // the first GET /api/audio/devices after the healthy answer
  std::vector<double> warm_listing_ms;   // the ones after it
  std::map<std::string, long> rss_kb;    // by mapping, from the last run
  long total_kb = 0;
};

// Resident kB per mapped file; anonymous mappings are grouped as "[anon]".
std::map<std::string, long> rss_by_mapping(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string line;
  std::string current = "[anon]";
  while (std::getline(smaps, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      out[current] += std::strtol(line.c_str() + 4, nullptr, 10);
      continue;
    }
    // A mapping header: "start-end perms offset dev inode [path]".
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode) || range.find('-') == std::string::npos ||
        range.back() == ':') {
      continue;
    }
    fields >> path;
    if (path.empty()) path = "[anon]";
    const auto slash = path.rfind('/');
    current = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return out;
}

// A free port below the ephemeral range: polling a port of that range before anything listens can
// connect a polling socket to itself and take the port away from the program.
int port_outside_ephemeral_range() {
  static std::mt19937 random{std::random_device{}()};
  for (;;) {
    const int port = std::uniform_int_distribution<int>(20000, 30000)(random);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// One start; false when the program never answered (its output then goes to standard error).
bool run_once(Program& program, bool measure_memory) {
  const int port = port_outside_ephemeral_range();
  tolkaris::testing::ChildProcess::Options options;
  options.env = {
      {"API_PORT", std::to_string(port)}, {"HOSTED_API_URL", "https://127.0.0.1:9"}, {"TOLKARIS_PERF_TRACE", "0"}};
  for (const auto& [name, value] : program.env) options.env[name] = value;
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  tolkaris::testing::ChildProcess child(program.path, options);
  const auto deadline = start + 20s;
  bool answered = false;
  while (!answered && Clock::now() < deadline && child.running()) {
    if (tolkaris::testing::raw_status(tolkaris::testing::raw_http_exchange(port, request, "127.0.0.1", 500ms)) == 200) {
      if (!measure_memory) {
        program.healthy_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      answered = true;
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  if (!answered) {
    std::fprintf(stderr, "bench_backend_start: %s did not answer; its output:\n%s\n", program.label.c_str(),
                 child.output().c_str());
    return false;
  }
  if (!measure_memory) {
    const std::string listing =
        "GET /api/audio/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 6; ++i) {
      const auto asked = Clock::now();
      const int status =
          tolkaris::testing::raw_status(tolkaris::testing::raw_http_exchange(port, listing, "127.0.0.1", 10s));
      const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      if (status != 200) break;
      (i == 0 ? program.first_listing_ms : program.warm_listing_ms).push_back(took);
    }
  }
  if (measure_memory) {
    // Idle: the device probe has finished and nothing else is going on.
    std::this_thread::sleep_for(3s);
    program.rss_kb = rss_by_mapping(child.pid());
    program.total_kb = 0;
    for (const auto& [name, kb] : program.rss_kb) program.total_kb += kb;
  }
  child.terminate();
  return true;
}

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  bool rig = true;
  bool layers = false;
  std::string after = TOLKARIS_API_BRAIN_PATH;
  std::vector<Program> programs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--system-audio") == 0) rig = false;
    if (std::strcmp(argv[i], "--audio-layers") == 0) layers = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--before") == 0) programs.push_back({"before", argv[i + 1]});
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--after") == 0) after = argv[i + 1];
  }
  if (layers) {
    programs.push_back({"portaudio", after, {{"TOLKARIS_AUDIO_LAYER", "portaudio"}}});
    programs.push_back({"sound srv", after});
  } else {
    programs.push_back({"this build", after});
  }
  // The rig's sound server is what the device probe talks to.
  if (rig) tolkaris::testing::AudioRig::shared();
  for (int r = 0; r < runs; ++r) {
    for (auto& p : programs) run_once(p, false);
  }
  // One more start of each, idle, for its memory.
  for (auto& p : programs) {
    for (int attempt = 0; attempt < 3 && !run_once(p, true); ++attempt) {
    }
  }
  std::printf("bench_backend_start: exec -> first healthy answer (%d runs each, interleaved; %s)\n", runs,
              rig ? "the audio rig's sound server" : "the machine's own sound configuration");
  for (const auto& p : programs) {
    std::printf("  %-10s median=%7.1f ms  p90=%7.1f ms  min=%7.1f ms  (%zu answered)  %s\n", p.label.c_str(),
                at(p.healthy_ms, 0.5), at(p.healthy_ms, 0.9), at(p.healthy_ms, 0.0), p.healthy_ms.size(),
                p.path.c_str());
  }
  std::printf("device listing, GET /api/audio/devices right after the healthy answer, then 5 more\n");
  for (const auto& p : programs) {
    std::printf("  %-10s first: median=%7.2f ms  p90=%7.2f ms   warm: median=%7.2f ms  p90=%7.2f ms\n", p.label.c_str(),
                at(p.first_listing_ms, 0.5), at(p.first_listing_ms, 0.9), at(p.warm_listing_ms, 0.5),
                at(p.warm_listing_ms, 0.9));
  }
  std::printf("idle resident memory by mapping, kB (3 s after the first healthy answer)\n");
  std::map<std::string, bool> names;
  for (const auto& p : programs) {
    for (const auto& [name, kb] : p.rss_kb) {
      if (kb >= 200) names[name] = true;
    }
  }
  std::vector<std::pair<long, std::string>> rows;
  for (const auto& [name, unused] : names) {
    rows.emplace_back(programs.back().rss_kb.count(name) ? programs.back().rss_kb.at(name) : 0, name);
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("  %-40s", "mapping");
  for (const auto& p : programs) std::printf(" %10s", p.label.c_str());
  std::printf("\n");
  for (const auto& [unused, name] : rows) {
    std::printf("  %-40s", name.substr(0, 40).c_str());
    for (const auto& p : programs) std::printf(" %10ld", p.rss_kb.count(name) ? p.rss_kb.at(name) : 0L);
    std::printf("\n");
  }
  std::printf("  %-40s", "total (all mappings)");
  for (const auto& p : programs) std::printf(" %10ld", p.total_kb);
  std::printf("\n");
  return 0;
}
