// A long Listen session on the headless audio rig under the interface's polling load, printing
// the backend's RSS, threads, descriptors, translation count, recognition connections and hosted
// brain sessions once a minute, then a summary.
//
//   soak_session [MINUTES]          (default 60)
//
// Speech loops into the microphone; the recognition stand-in places a new sentence on every
// stretch of speech, from a list long enough that no sentence comes twice in the run (a repeated
// sentence would be dropped as a repeat and translate nothing). Exits 1 when the session stops
// translating or the backend stops answering.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/audio_rig.h"
#include "support/backend_process.h"
#include "support/local_cloud_fixture.h"
#include "support/proc_stats.h"
#include "support/varied_script.h"

using namespace std::chrono;
using nlohmann::json;
using namespace tolkaris::testing;

namespace {

// The smallest and largest of a series of per-minute figures.
struct Range {
  long min = 0;
  long max = 0;
  bool any = false;
  void add(long v) {
    min = any ? std::min(min, v) : v;
    max = any ? std::max(max, v) : v;
    any = true;
  }
  [[nodiscard]] std::string text() const {
    return any ? "min " + std::to_string(min) + ", max " + std::to_string(max) : "none";
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  AudioRig& rig = AudioRig::shared();
  LocalCloudInstance cloud;
  cloud.cloud().recognition().set_script(varied_speech_script(static_cast<std::size_t>(minutes) * 60 + 600));
  // Speech arrives at twice real time, so a unit takes its playback time alone. Sentences still
  // come faster than they can be spoken and units queue up; the committed column shows that commits
  // go on, which a backlog of translations alone would hide.
  localcloud::BrainStandInOptions brain_options;
  brain_options.tts_speed = 2.0;
  cloud.set_brain_options(brain_options);

  TempDir dir;
  BackendProcess backend(cloud.backend_environment(), dir.path());
  if (!backend.wait_healthy()) {
    std::cerr << "backend did not start:\n" << backend.process().output();
    return 1;
  }
  const pid_t pid = backend.process().pid();
  const std::string token = cloud.access_token();
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  httplib::Client client("127.0.0.1", backend.port());
  client.set_read_timeout(30, 0);

  const std::string wav = (dir.path() / "speech.wav").string();
  const std::string say = "espeak-ng -s 150 -g 12 -w '" + wav +
                          "' 'Good morning everyone. Today we look at the results. Please ask your questions.'";
  if (std::system(say.c_str()) != 0) return 1;

  auto start = client.Post("/api/session/test/start", auth, "", "application/json");
  if (!start || start->status != 200) {
    std::cerr << "session did not start: " << (start ? start->body : "no answer") << "\n";
    return 1;
  }
  std::atomic<bool> running{true};
  std::thread feeder([&] {
    while (running) rig.play_into_microphone(wav);
  });
  // The interface's load: live state every 650 ms after each answer, app state every 5 s.
  std::atomic<long> poll_failures{0};
  std::thread poller([&] {
    httplib::Client ui("127.0.0.1", backend.port());
    ui.set_read_timeout(30, 0);
    auto next_app_state = steady_clock::now();
    while (running) {
      auto r = ui.Get("/api/session/live-state");
      if (!r || r->status != 200) ++poll_failures;
      if (steady_clock::now() >= next_app_state) {
        auto a = ui.Get("/api/app-state", auth);
        if (!a || a->status != 200) ++poll_failures;
        next_app_state += seconds(5);
      }
      std::this_thread::sleep_for(milliseconds(650));
    }
  });

  // Recognition connections that were upgraded: each one after the first is a reconnect.
  auto recognition_connections = [&] {
    std::vector<localcloud::RecognitionConnection> out;
    for (auto& c : cloud.cloud().recognition().connections()) {
      if (c.http_status == 101) out.push_back(std::move(c));
    }
    return out;
  };

  std::printf(
      "minute  rss_kB  threads  descriptors  committed  translations  per_minute  poll_failures  recognition  "
      "brain_sessions  running\n");
  long previous = 0;
  long previous_committed = 0;
  long rss_at_5 = -1;
  ProcSample last;
  Range threads, descriptors, per_minute;
  int exit_code = 0;
  const auto t0 = steady_clock::now();
  for (int minute = 1; minute <= minutes; ++minute) {
    std::this_thread::sleep_until(t0 + std::chrono::minutes(minute));
    const auto sample = sample_process(pid);
    if (!sample) {
      std::printf("the backend is gone:\n%s\n", backend.process().output().c_str());
      exit_code = 1;
      break;
    }
    last = *sample;
    // Counted by the stand-in over its whole life; its request records keep only the newest.
    const long translations = localcloud::brain_translations(cloud.state());
    const long committed = localcloud::brain_units_committed(cloud.state());
    auto live = client.Get("/api/session/live-state");
    const json state = live ? json::parse(live->body, nullptr, false) : json();
    const bool session_running = state.is_object() && state["sessionStatus"]["running"] == true;
    std::printf("%6d  %6ld  %7d  %11d  %9ld  %12ld  %10ld  %13ld  %11zu  %14ld  %s\n", minute, last.rss_kb,
                last.threads, last.descriptors, committed, translations, translations - previous, poll_failures.load(),
                recognition_connections().size(), localcloud::brain_sessions_started(cloud.state()),
                session_running ? "yes" : "no");
    std::fflush(stdout);
    if (minute == 5) rss_at_5 = last.rss_kb;
    // The first minute holds the start-up; from the second on the figures are the steady state.
    if (minute > 1) {
      threads.add(last.threads);
      descriptors.add(last.descriptors);
      per_minute.add(translations - previous);
      if (translations == previous || committed == previous_committed) exit_code = 1;
    }
    previous = translations;
    previous_committed = committed;
  }

  std::printf("\nsummary over minutes 2-%d\n", minutes);
  if (rss_at_5 >= 0) std::printf("  RSS growth after minute 5: %ld kB\n", last.rss_kb - rss_at_5);
  std::printf("  threads: %s\n  descriptors: %s\n  translations per minute: %s\n", threads.text().c_str(),
              descriptors.text().c_str(), per_minute.text().c_str());
  const auto connections = recognition_connections();
  std::printf("  recognition reconnects: %zu\n", connections.empty() ? 0 : connections.size() - 1);
  for (std::size_t i = 0; i + 1 < connections.size(); ++i) {
    const auto& c = connections[i];
    std::printf("    connection %zu ended after %.1f s of audio, %s\n", i + 1, c.audio_seconds,
                c.client_closed
                    ? ("closed by the backend with code " + std::to_string(c.close_code.value_or(0))).c_str()
                    : "closed by the service or broken");
  }
  std::printf("  brain sessions started: %ld\n", localcloud::brain_sessions_started(cloud.state()));
  std::fflush(stdout);

  running = false;
  feeder.join();
  poller.join();
  client.Post("/api/session/stop", auth, "", "application/json");
  client.Post("/api/shutdown", "", "application/json");
  backend.process().wait_for_exit(seconds(5));
  return exit_code;
}
