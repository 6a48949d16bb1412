// The loop guard's figures. First a simulated room (espeak-ng speech played, heard back by the
// microphone after a delay, attenuated and reflected; flite speech as the user): echo return loss
// enhancement, the estimated against the true delay, the delay the canceller adds and its CPU cost
// per second of audio, guard off and on side by side. With `--rig N` also the whole session on the
// audio rig with the real recogniser and a loopback from the speakers into the microphone, over N
// of the user's sentences: units from the session's own speech (heard while the user said nothing),
// the user's sentences that became a unit and those heard rightly, and the times the output ran dry
// in the middle of a unit's speech (each shifts the echo against what was played before it), guard
// off and on, beside the same sentences with no loopback at all.
//
//   bench_loop_guard [--rig N [LOOPBACK_MS...]]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/echo_scene.h"
#include "support/translation_loop.h"

using namespace tolkaris;
using testing::EchoRoom;
using testing::EchoScene;

namespace {

int simulated_room() {
  testing::TempDir dir;
  const std::string said =
      "Buenos días a todos. Gracias por venir a la reunión de hoy. Vamos a hablar del nuevo proyecto y del "
      "calendario. Creo que tenemos tiempo suficiente para terminar antes del verano, si todos ayudan un poco.";
  const auto played_24k = testing::synthesized_speech(said, "es", EchoScene::kOutputRate, dir.path());
  const auto played_48k = testing::synthesized_speech(said, "es", EchoScene::kMicRate, dir.path());
  const auto user = testing::synthesized_speech("Could you say that again more slowly please", "en",
                                                EchoScene::kMicRate, dir.path(), true);
  if (!played_24k || !played_48k || !user) {
    std::fprintf(stderr, "espeak-ng, flite and sox are needed\n");
    return 1;
  }
  const double played_s = static_cast<double>(played_24k->size()) / EchoScene::kOutputRate;
  const double lead = 0.2;  // the output is handed its blocks this much ahead
  std::printf("simulated room: %.1f s of played speech, echo at -9 dB with reflections, output handed %.0f ms ahead\n",
              played_s, lead * 1000.0);
  std::printf("%-10s %-6s %10s %12s %12s %11s %13s %14s\n", "room", "guard", "ERLE dB", "true ms", "estimate ms",
              "added ms", "CPU ms/s", "voice kept");
  for (const double delay : {0.05, 0.15, 0.3, 0.6}) {
    EchoRoom room;
    room.delay_s = delay;
    const auto echo_only = testing::make_echo_scene(*played_24k, *played_48k, 0.5, {}, 0.0, played_s + 1.5, room);
    const auto both = testing::make_echo_scene(*played_24k, *played_48k, 0.5, *user, 8.0, played_s + 1.5, room);
    const double user_s = static_cast<double>(user->size()) / EchoScene::kMicRate;
    const auto mic = echo_only.microphone();
    const auto mic_both = both.microphone();
    const auto run = testing::run_echo_scene(echo_only, mic, {.output_lead_s = lead});
    auto run_both = testing::run_echo_scene(both, mic_both, {.output_lead_s = lead});
    run_both.out.erase(run_both.out.begin(), run_both.out.begin() + static_cast<long>(run_both.latency_frames));
    const double to = 0.5 + delay + played_s;
    const double scene_s = static_cast<double>(mic.size()) / EchoScene::kMicRate;
    char label[32];
    std::snprintf(label, sizeof label, "%.0f ms", delay * 1000.0);
    std::printf("%-10s %-6s %10.1f %12.0f %12s %11.1f %13.2f %14.2f\n", label, "off",
                testing::energy_ratio_db(echo_only.echo, mic, 5.0, to), (delay + lead) * 1000.0, "-", 0.0, 0.0,
                testing::correlation(mic_both, both.user, 8.0, 8.0 + user_s));
    char estimate[32];
    if (run.stats.delay_s) {
      std::snprintf(estimate, sizeof estimate, "%.1f", *run.stats.delay_s * 1000.0);
    } else {
      std::snprintf(estimate, sizeof estimate, "none");
    }
    std::printf("%-10s %-6s %10.1f %12.0f %12s %11.1f %13.2f %14.2f\n", label, "on",
                testing::energy_ratio_db(echo_only.echo, run.out, 5.0, to), (delay + lead) * 1000.0, estimate,
                1000.0 * static_cast<double>(run.latency_frames) / EchoScene::kMicRate, 1000.0 * run.cpu_s / scene_s,
                testing::correlation(run_both.out, both.user, 8.0, 8.0 + user_s));
  }
  std::printf(
      "ERLE over the echo after 5 s (the first estimate and adaptation come before); voice kept: correlation of\n"
      "the microphone (off) or the canceller's output (on) with the user's voice while both talk at once.\n");
  return 0;
}

int rig_loop(std::size_t count, int latency_ms) {
  const auto sentences = testing::loop_sentences(count);
  testing::LoopOptions defaults;
  std::printf("\naudio rig, real recogniser, loopback speakers -> microphone (%d ms, %d%% volume), %zu sentences\n",
              latency_ms, defaults.loopback_volume_percent, sentences.size());
  std::printf("%-8s %6s %10s %12s %15s %10s %12s\n", "guard", "units", "own units", "sentences in", "heard rightly",
              "skipped", "output gaps");
  // "no loop": the same sentences with nothing played back into the microphone, the recogniser's
  // own accuracy on this speech to set the others against.
  const struct {
    const char* name;
    bool guard;
    bool loopback;
  } rows[] = {{"no loop", false, false}, {"off", false, true}, {"on", true, true}};
  for (const auto& row : rows) {
    testing::LoopOptions options;
    options.guard = row.guard;
    options.loopback = row.loopback;
    options.pause_s = 1.5;
    options.loopback_latency_ms = latency_ms;
    const auto r = testing::run_translation_loop(sentences, options);
    if (!r.error.empty()) {
      std::fprintf(stderr, "loop could not run: %s\n", r.error.c_str());
      return 1;
    }
    std::printf("%-8s %6zu %10zu %9zu/%zu %12zu/%zu %10zu %12lu\n", row.name, r.units.size(), r.own.size(),
                r.sentences_heard, sentences.size(), r.sentences_translated, sentences.size(), r.skipped_as_own,
                r.output_gaps);
    for (const auto& unit : r.own) std::printf("         own: %s\n", unit.c_str());
    for (const auto& unit : r.misheard) std::printf("         misheard: %s\n", unit.c_str());
    std::fputs(r.echo_delay_lines.c_str(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = simulated_room();
  if (rc == 0 && argc > 2 && std::strcmp(argv[1], "--rig") == 0) {
    // Each loopback delay asked for after the count, 100 ms when none is.
    std::vector<int> latencies;
    for (int i = 3; i < argc; ++i) latencies.push_back(std::stoi(argv[i]));
    if (latencies.empty()) latencies.push_back(100);
    for (const int latency : latencies) {
      if (rc == 0) rc = rig_loop(std::stoul(argv[2]), latency);
    }
  }
  return rc;
}
