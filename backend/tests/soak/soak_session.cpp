// A long Listen session on the headless audio rig under the interface's polling load, printing
// the backend's RSS, threads, descriptors and translation count once a minute.
//
//   soak_session [MINUTES]          (default 60)
//
// Speech loops into the microphone; the recognition stand-in places a new sentence on every
// stretch of speech, from a list long enough that no sentence comes twice in the run (a repeated
// sentence would be dropped as a repeat and translate nothing). Exits 1 when the session stops
// translating or the backend stops answering.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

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

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  AudioRig& rig = AudioRig::shared();
  LocalCloudInstance cloud;
  cloud.cloud().recognition().set_script(varied_speech_script(static_cast<std::size_t>(minutes) * 60 + 600));

  TempDir dir;
  BackendProcess backend({{"HOSTED_API_URL", cloud.url()},
                          {"SSL_CERT_FILE", cloud.ca_cert()},
                          {"TOLKARIS_DEEPGRAM_URL", cloud.cloud().recognition_url()}},
                         dir.path());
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

  std::printf("minute  rss_kB  threads  descriptors  translations  per_minute  poll_failures  running\n");
  std::size_t previous = 0;
  long rss_at_5 = -1;
  ProcSample last;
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
    const std::size_t translations = cloud.brain_requests("brain.translate").size();
    auto live = client.Get("/api/session/live-state");
    const json state = live ? json::parse(live->body, nullptr, false) : json();
    const bool session_running = state.is_object() && state["sessionStatus"]["running"] == true;
    std::printf("%6d  %6ld  %7d  %11d  %12zu  %10zu  %13ld  %s\n", minute, last.rss_kb, last.threads,
                last.descriptors, translations, translations - previous, poll_failures.load(),
                session_running ? "yes" : "no");
    std::fflush(stdout);
    if (minute == 5) rss_at_5 = last.rss_kb;
    if (translations == previous && minute > 1) exit_code = 1;
    previous = translations;
  }
  if (rss_at_5 >= 0) std::printf("RSS growth after minute 5: %ld kB\n", last.rss_kb - rss_at_5);

  running = false;
  feeder.join();
  poller.join();
  client.Post("/api/session/stop", auth, "", "application/json");
  client.Post("/api/shutdown", "", "application/json");
  backend.process().wait_for_exit(seconds(5));
  return exit_code;
}
