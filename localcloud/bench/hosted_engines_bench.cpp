// Prints how long the hosted stand-in's engines take: starting the English -> Spanish translator,
// translating a sentence on the running pipeline, and synthesising a translated sentence at 24 kHz.
//
//   bench_hosted_engines [ROUNDS]   (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "hosted/speech_engine.h"
#include "hosted/speech_synth.h"
#include "hosted/translation_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  std::printf("%-44s median %8.2f ms   p90 %8.2f ms   max %8.2f ms   (%zu runs)\n", what, at(0.5), at(0.9),
              samples.back(), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0, and max() lifts that and negative values to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::vector<std::string> english = {
      "Good morning everyone, thank you for joining.",
      "Today we look at the results of the last quarter.",
      "Please ask your questions at the end.",
  };

  localcloud::TranslationEngine translator;
  auto start = Clock::now();
  // Timed apart from the loop below, so the cost of starting the pipeline does not land in the
  // first translation sample.
  if (!translator.warm_up("English", "Spanish")) {
    std::fprintf(stderr, "the English -> Spanish translator is not installed (scripts/install-deps.sh)\n");
    return 1;
  }
  std::printf("%-44s %8.2f ms\n", "translator start (first call, eng-spa)", ms(Clock::now() - start));

  std::vector<double> translate;
  std::vector<std::string> spanish;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : english) {
      start = Clock::now();
      const auto out = translator.translate("English", "Spanish", s);
      translate.push_back(ms(Clock::now() - start));
      // Kept from the first round only, so the synthesis loop gets at most three sentences;
      // collecting in each round would make its work grow with the square of the rounds.
      if (r == 0 && out) spanish.push_back(*out);
    }
  }
  report("translate one sentence (running pipeline)", translate);

  localcloud::SpeechEngine speech(localcloud::kSpeechSampleRate);
  if (!speech.available()) {
    std::fprintf(stderr, "the speech synthesiser could not start\n");
    return 1;
  }
  std::vector<double> synth;
  double audio_s = 0.0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : spanish) {
      start = Clock::now();
      const auto out = speech.speak(s, "Spanish", 120.0);
      synth.push_back(ms(Clock::now() - start));
      // Sample count over sample rate gives seconds: 48,000 samples at 24 kHz add 2 s.
      if (out) audio_s += static_cast<double>(out->samples.size()) / localcloud::kSpeechSampleRate;
    }
  }
  report("synthesise one sentence (24 kHz float32)", synth);
  double total = 0.0;
  for (const double v : synth) total += v;
  // The audio is in seconds and the synthesis time in milliseconds, hence the factor: 60 s of
  // audio made in 3,000 ms prints 20.0x.
  std::printf("%-44s %8.1fx real time\n", "synthesis speed", audio_s * 1000.0 / total);
  return 0;
}
