// The backend's processor use during a Listen session in which nobody speaks: the real program,
// the local stand-ins and the headless audio rig's silent microphone. Prints the share of one core
// the backend process used over the measured window. Prints figures only.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/audio_rig.h"
#include "support/backend_process.h"
#include "support/child_process.h"
#include "support/local_cloud_fixture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// User plus system time of a process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold blanks; the fields that follow start after its closing parenthesis.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

int device_id(httplib::Client& client, const httplib::Headers& auth, const char* list, const char* name) {
  const auto r = client.Get("/api/audio/devices", auth);
  for (const auto& d : json::parse(r->body)[list]) {
    if (d["name"] == name) return d["id"];
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolkaris::testing;
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
  AudioRig::shared();
  LocalCloudInstance cloud;
  // Nobody speaks: the recognition stand-in sends no results at all.
  cloud.cloud().recognition().set_script(std::vector<localcloud::ScriptStep>{});
  TempDir dir;
  BackendProcess backend(cloud.backend_environment(), dir.path());
  if (!backend.wait_healthy()) {
    std::fprintf(stderr, "the backend did not start:\n%s\n", backend.process().output().c_str());
    return 1;
  }
  httplib::Client client("127.0.0.1", backend.port());
  client.set_read_timeout(30, 0);
  const httplib::Headers auth{{"Authorization", "Bearer " + cloud.access_token()}};
  const json devices{
      {"inputDeviceId", device_id(client, auth, "microphones", tolkaris::testing::AudioRig::kMicrophoneName)},
      {"outputDeviceId", device_id(client, auth, "speakers", "Headphones")}};
  client.Patch("/api/audio/devices", auth, devices.dump(), "application/json");
  const auto started = client.Post("/api/session/test/start", auth, "", "application/json");
  if (!started || started->status != 200) {
    std::fprintf(stderr, "the session did not start: %s\n", started ? started->body.c_str() : "no answer");
    return 1;
  }
  // Let the session's start-up work settle before measuring.
  std::this_thread::sleep_for(3s);
  const pid_t pid = backend.process().pid();
  const long long ticks_before = cpu_ticks(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long ticks = cpu_ticks(pid) - ticks_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double used = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("idle Listen session: backend used %.2f s of processor time in %.1f s = %.2f %% of one core\n", used,
              wall, 100.0 * used / wall);
  // An idle session sends no transcript events; any here would mean the figure includes real work.
  std::printf("transcript events sent while measuring and before: %zu\n", cloud.brain_requests("brain.event").size());
  client.Post("/api/session/stop", auth, "", "application/json");
  return 0;
}
