/*
 * Builds a synthetic room recording and replays it through the echo canceller on a simulated
 * clock. make_echo_scene() lays out played speech, its echo, the user's voice and noise on one
 * time axis, and microphone() sums the last three. run_echo_scene() then feeds the played blocks
 * to a reference and the microphone blocks to the canceller, in the order a live pipeline would
 * deliver them. The remaining functions measure the result over a span of scene seconds. Random
 * generators have fixed seeds, so equal inputs give equal scenes and timings.
 */
#include "support/echo_scene.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "engine/audio/echo_reference.h"
#include "tests/support/spoken_sentences.h"

namespace tolkaris::testing {
namespace {

// CPU time of the calling thread alone: time spent waiting or in other threads does not count.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds to a sample index, rounded down, with negative times taken as 0: 0.02 s is 960 samples
// at 48000 and 480 at 24000.
std::size_t at_rate(double s, int rate) { return static_cast<std::size_t>(std::max(0.0, s) * rate); }

}  // namespace

std::vector<std::int16_t> EchoScene::microphone() const {
  std::vector<std::int16_t> mic(echo.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    // The echo sets the length, and a shorter user or noise signal counts as silence past its end.
    // Adding in int leaves room for the sum before it is clipped.
    const int sum = echo[i] + (i < user.size() ? user[i] : 0) + (i < noise.size() ? noise[i] : 0);
    mic[i] = static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
  }
  return mic;
}

std::optional<std::vector<std::int16_t>> synthesized_speech(const std::string& text, const std::string& language,
                                                            int rate, const std::filesystem::path& dir, bool flite) {
  if (flite) {
    auto pcm = localcloud::testing::flite_speech(text, dir, rate, 1);
    if (!pcm) return std::nullopt;
    return pcm->samples;
  }
  // The counter gives each call its own file names, so calls sharing a directory do not overwrite
  // each other.
  static int serial = 0;
  const auto spoken = dir / ("espeak-" + std::to_string(++serial) + ".wav");
  const auto converted = dir / ("espeak-" + std::to_string(serial) + "-" + std::to_string(rate) + ".wav");
  using localcloud::testing::shell_quote;
  // espeak-ng writes at its own rate, so sox converts to the requested rate and one channel; "&&"
  // makes a failure of either program yield nullopt.
  const std::string cmd = "espeak-ng -v " + shell_quote(language) + " -w " + shell_quote(spoken.string()) + " " +
                          shell_quote(text) + " && sox -q " + shell_quote(spoken.string()) + " -r " +
                          std::to_string(rate) + " -c 1 " + shell_quote(converted.string());
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  auto pcm = localcloud::testing::read_wav(converted);
  if (!pcm) return std::nullopt;
  return pcm->samples;
}

// played_24k and played_48k must be the same speech at two rates: the first becomes what the
// output is handed, the second is the source of the echo. Whatever reaches past `seconds` is cut
// off.
EchoScene make_echo_scene(const std::vector<std::int16_t>& played_24k, const std::vector<std::int16_t>& played_48k,
                          double played_at_s, const std::vector<std::int16_t>& user, double user_at_s, double seconds,
                          EchoRoom room) {
  EchoScene scene;
  scene.room = room;
  const std::size_t mic_len = at_rate(seconds, EchoScene::kMicRate);
  scene.played.assign(at_rate(seconds, EchoScene::kOutputRate), 0);
  for (std::size_t i = 0, at = at_rate(played_at_s, EchoScene::kOutputRate);
       i < played_24k.size() && at + i < scene.played.size(); ++i) {
    scene.played[at + i] = played_24k[i];
  }
  // The room: the direct sound and a dozen reflections that fade within about 50 ms.
  std::vector<std::pair<std::size_t, double>> response = {{0, 1.0}};
  // The fixed seed gives the same reflections in each scene, so results can be compared between
  // runs.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> when(0.002, 0.05);
  std::uniform_int_distribution<int> sign(0, 1);
  for (int i = 0; i < 12; ++i) {
    const double after = when(random);
    // Each reflection starts from half the direct sound, with a random sign, and decays with a
    // time constant of 15 ms: one arriving after 15 ms has a gain of about 0.18, one after 50 ms
    // about 0.02.
    response.emplace_back(at_rate(after, EchoScene::kMicRate), (sign(random) ? 0.5 : -0.5) * std::exp(-after / 0.015));
  }
  // Speech played at 1.0 s with a delay of 0.23 s begins in the microphone at sample 1.23 * 48000
  // = 59040.
  const std::size_t echo_at = at_rate(played_at_s + room.delay_s, EchoScene::kMicRate);
  std::vector<double> echo(mic_len, 0.0);
  for (const auto& [after, gain] : response) {
    for (std::size_t i = 0; i < played_48k.size() && echo_at + after + i < mic_len; ++i) {
      echo[echo_at + after + i] += gain * played_48k[i];
    }
  }
  scene.echo.assign(mic_len, 0);
  for (std::size_t n = 0; n < mic_len; ++n) {
    // Reflections are summed in double and clipped once here, after the room's gain, so
    // overlapping peaks do not wrap around.
    scene.echo[n] = static_cast<std::int16_t>(std::clamp(echo[n] * room.echo_gain, -32768.0, 32767.0));
  }
  scene.user.assign(mic_len, 0);
  for (std::size_t i = 0, at = at_rate(user_at_s, EchoScene::kMicRate); i < user.size() && at + i < mic_len; ++i) {
    scene.user[at + i] = static_cast<std::int16_t>(user[i] * room.user_gain);
  }
  scene.noise.assign(mic_len, 0);
  std::normal_distribution<double> hiss(0.0, room.noise_level);
  for (auto& s : scene.noise) s = static_cast<std::int16_t>(hiss(random));
  return scene;
}

namespace {
// Shared by run_echo_scene() and text_starts(), so both cut the played speech into the same blocks
// and agree on where a text starts.
constexpr double kSceneBlockS = 0.02;
}  // namespace

EchoRun run_echo_scene(const EchoScene& scene, const std::vector<std::int16_t>& microphone, EchoTiming timing,
                       const std::vector<std::pair<double, double>>& spans, engine::EchoCanceller::Options options) {
  EchoRun run;
  engine::EchoCanceller canceller(EchoScene::kMicRate, 1, options);
  auto reference = std::make_shared<engine::EchoReference>();
  canceller.add_reference(reference);
  const std::size_t mic_block = at_rate(kSceneBlockS, EchoScene::kMicRate);
  const std::size_t out_block = at_rate(kSceneBlockS, EchoScene::kOutputRate);
  // Clock reading at scene second 0. Stamps, arrivals and the queried spans all add it, so callers
  // keep to scene seconds, and a block handed over ahead of second 0 still has a positive time.
  const double start_s = 1000.0;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> late(0.0, timing.jitter_s);
  std::uniform_real_distribution<double> wavering(-timing.stamp_jitter_s, timing.stamp_jitter_s);
  // The canceller works in place on this copy; a last partial block is not processed and stays as
  // the microphone had it.
  run.out = microphone;
  std::size_t handed = 0;
  std::vector<std::int16_t> stereo;
  bool resumed = true;
  for (std::size_t at = 0; at + mic_block <= microphone.size(); at += mic_block) {
    // A block arrives once its last sample is captured, plus the jitter. The first arrives at
    // about 1000.02, by which time a 0.2 s lead has handed over the output blocks starting up to
    // about 0.22 s.
    const double arrived = start_s + static_cast<double>(at + mic_block) / EchoScene::kMicRate + late(random);
    // Everything the output took up to this moment, each block `output_lead_s` ahead of its time.
    while (handed + out_block <= scene.played.size() &&
           start_s + static_cast<double>(handed) / EchoScene::kOutputRate - timing.output_lead_s <= arrived) {
      const double handed_at = start_s + static_cast<double>(handed) / EchoScene::kOutputRate - timing.output_lead_s;
      bool silent = true;
      for (std::size_t i = 0; i < out_block; ++i) silent = silent && scene.played[handed + i] == 0;
      // Nothing is written between two texts: the output only ever sees the speech.
      if (!silent) {
        stereo.assign(out_block * 2, 0);
        for (std::size_t i = 0; i < out_block; ++i) stereo[2 * i] = stereo[2 * i + 1] = scene.played[handed + i];
        // The waver is drawn from the generator that also times the arrivals, so with no stamp
        // jitter no draw is made and the arrival sequence stays undisturbed.
        const double stamp = handed_at + (timing.stamp_jitter_s > 0.0 ? wavering(random) : 0.0) +
                             (resumed ? timing.first_stamp_off_s : 0.0);
        reference->push(stereo.data(), out_block, 2, EchoScene::kOutputRate, stamp, resumed);
      }
      // A silent block marks the next audible one as the start of a text. The flag begins as true,
      // so speech in the very first block counts as a start too.
      resumed = silent;
      handed += out_block;
    }
    // Measured around process_at() alone, which leaves the cost of feeding the reference out of
    // cpu_s.
    const double before = thread_cpu_seconds();
    canceller.process_at(std::span<std::int16_t>(run.out.data() + at, mic_block), arrived);
    run.cpu_s += thread_cpu_seconds() - before;
  }
  for (const auto& span : spans)
    run.echo_only.push_back(canceller.echo_only(start_s + span.first, start_s + span.second));
  run.stats = canceller.stats();
  run.latency_frames = canceller.latency_frames();
  return run;
}

// Uses the same silence rule as the replay. Times are block starts, so speech whose first nonzero
// sample lies at 1.005 s is reported at 1.0.
std::vector<double> text_starts(const EchoScene& scene) {
  const std::size_t out_block = at_rate(kSceneBlockS, EchoScene::kOutputRate);
  std::vector<double> starts;
  bool resumed = true;
  for (std::size_t handed = 0; handed + out_block <= scene.played.size(); handed += out_block) {
    bool silent = true;
    for (std::size_t i = 0; i < out_block; ++i) silent = silent && scene.played[handed + i] == 0;
    if (!silent && resumed) starts.push_back(static_cast<double>(handed) / EchoScene::kOutputRate);
    resumed = silent;
  }
  return starts;
}

double energy_ratio_db(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, double from_s,
                       double to_s) {
  const std::size_t from = at_rate(from_s, EchoScene::kMicRate);
  const std::size_t to = std::min({at_rate(to_s, EchoScene::kMicRate), a.size(), b.size()});
  // The tiny starting values avoid a division by zero: two silent signals or an empty span give 0
  // dB. A signal with ten times the amplitude of the other gives 20 dB.
  double ea = 1e-9;
  double eb = 1e-9;
  for (std::size_t i = from; i < to; ++i) {
    ea += static_cast<double>(a[i]) * a[i];
    eb += static_cast<double>(b[i]) * b[i];
  }
  return 10.0 * std::log10(ea / eb);
}

// Compares the samples at equal positions, without searching for a shift: 1 means the same shape
// at any volume, -1 the inverted shape, and a silent signal gives 0.
double correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, double from_s, double to_s) {
  const std::size_t from = at_rate(from_s, EchoScene::kMicRate);
  const std::size_t to = std::min({at_rate(to_s, EchoScene::kMicRate), a.size(), b.size()});
  double ab = 0.0;
  double aa = 1e-9;
  double bb = 1e-9;
  for (std::size_t i = from; i < to; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

}  // namespace tolkaris::testing
