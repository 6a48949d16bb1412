#pragma once
// A room for the echo canceller's tests and benchmark: speech the program plays (espeak-ng), coming
// back into a microphone through a simulated room (a delay, an attenuation and a few decaying
// reflections), optionally with the user's own speech (flite) on top, replayed through a canceller
// on a simulated clock that stamps each side as the live pipeline does.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/echo_canceller.h"

namespace tolkaris::testing {

struct EchoRoom {
  double delay_s = 0.23;      // from the moment a block is handed to the output to its sound in the microphone
  double echo_gain = 0.35;    // of the direct sound
  double noise_level = 30.0;  // RMS of the microphone's own noise, 16-bit scale
  double user_gain = 0.35;    // of the user's recorded voice: about as loud as the echo
};

struct EchoScene {
  static constexpr int kMicRate = 48000;
  static constexpr int kOutputRate = 24000;
  std::vector<std::int16_t> played;  // at kOutputRate: what the program hands to its output
  std::vector<std::int16_t> echo;    // at kMicRate: that speech as the microphone hears it
  std::vector<std::int16_t> user;    // at kMicRate: the user's voice at the microphone
  std::vector<std::int16_t> noise;   // at kMicRate
  EchoRoom room;

  // What the microphone captures (the sum, clipped).
  [[nodiscard]] std::vector<std::int16_t> microphone() const;
};

// Speech in `language` by espeak-ng (or flite when `flite`), at `rate` mono; nullopt when the
// synthesiser or sox is missing. `dir` holds the files.
std::optional<std::vector<std::int16_t>> synthesized_speech(const std::string& text, const std::string& language,
                                                            int rate, const std::filesystem::path& dir,
                                                            bool flite = false);

// A scene of `seconds`: `played` (at kOutputRate) from `played_at_s` on, `user` (at kMicRate) from
// `user_at_s` on (either may be empty), the played speech passed through `room`.
EchoScene make_echo_scene(const std::vector<std::int16_t>& played_24k, const std::vector<std::int16_t>& played_48k,
                          double played_at_s, const std::vector<std::int16_t>& user, double user_at_s, double seconds,
                          EchoRoom room);

struct EchoRun {
  std::vector<std::int16_t> out;  // the microphone after the canceller
  engine::EchoCanceller::Stats stats;
  double cpu_s = 0.0;              // thread CPU time spent in the canceller
  std::size_t latency_frames = 0;  // how much later the canceller hands each sample on
  std::vector<bool> echo_only;     // the canceller's echo_only() of each span asked for
};

// How the live pipeline's two sides reach the canceller: the output is handed each block
// `output_lead_s` before its time (as a blocking writer keeps its device's queue full), stamped
// within +-`stamp_jitter_s` of that moment (as an output's latency reports waver), the first block
// of each text `first_stamp_off_s` off besides (as a stream starting afresh reports it), and each
// microphone block arrives 0..`jitter_s` after its capture ended.
struct EchoTiming {
  double output_lead_s = 0.2;
  double jitter_s = 0.004;
  double stamp_jitter_s = 0.0;
  double first_stamp_off_s = 0.0;
};

// Replays the scene through a canceller in 20 ms blocks, timed as `timing` says. A block of the
// played speech that follows one of digital silence starts a text. At the end the canceller is
// asked whether each of `spans` (scene seconds) held nothing but the echo.
EchoRun run_echo_scene(const EchoScene& scene, const std::vector<std::int16_t>& microphone, EchoTiming timing = {},
                       const std::vector<std::pair<double, double>>& spans = {},
                       engine::EchoCanceller::Options options = {});

// Scene seconds at which the played speech starts a text (see run_echo_scene).
std::vector<double> text_starts(const EchoScene& scene);

// 10*log10 of the energy of `a` over that of `b`, between the two times (seconds at kMicRate).
double energy_ratio_db(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, double from_s,
                       double to_s);
// Normalised correlation of two signals between the two times.
double correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, double from_s, double to_s);

}  // namespace tolkaris::testing
