// A continuous talk on the headless audio rig with the stand-ins' real translator and synthesiser:
// sentences of varied length back to back with short natural pauses (at least 150 words a minute),
// delivered by the recognition stand-in on a schedule. Two sessions hear the same talk side by
// side: "before" translates and speaks one unit at a time at its own pace (no look-ahead, no
// catch-up), "after" with the defaults (look-ahead and catch-up). Prints every unit's delay (the
// end of its source speech to the first sample of its translation written to the output device),
// the median and p95 per 5-minute stretch, the slope over the talk, and writes an SVG of delay
// against time. Prints figures; asserts nothing.
//
// Usage: bench_long_talk [--minutes N] [--svg PATH] [--target LANGUAGE] [--max-rate R] [--behind-target S]
//        (defaults: 20 minutes, long_talk_delay.svg, Spanish, and the session's catch-up settings)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/shared_audio_layer.h"
#include "engine/brain/brain_only_translator.h"
#include "hosted/brain_routes.h"
#include "hosted/hosted_engines.h"
#include "hosted/speech_synth.h"
#include "recognition/recognition_script.h"
#include "support/audio_rig.h"
#include "support/local_cloud_fixture.h"
#include "support/varied_script.h"

namespace {

using namespace tolkaris;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kWordS = 0.33;    // 182 words a minute while a sentence runs
constexpr double kFinalLagS = 0.3;  // recognition's final result after the last word

struct Talk {
  localcloud::RecognitionScript script;
  double duration_s = 0.0;
  std::size_t sentences = 0;
  std::size_t words = 0;  // as spoken: a number counts the words it is said with
};

// How many words a number takes to say in English ("1345": one thousand three hundred forty five).
int spoken_number_words(long n) {
  if (n < 20) return 1;
  if (n < 100) return n % 10 == 0 ? 1 : 2;
  if (n < 1000) return 2 + (n % 100 == 0 ? 0 : spoken_number_words(n % 100));
  return spoken_number_words(n / 1000) + 1 + (n % 1000 == 0 ? 0 : spoken_number_words(n % 1000));
}

// Each word lasts `word_s`, a number as long as its words take to say: recognition writes "1345"
// as one word, but the speaker spent five words' time on it.
std::vector<localcloud::ScriptWord> spoken_words(const std::string& sentence, double at_s, double word_s,
                                                 std::size_t& spoken) {
  auto words = localcloud::timed_words(sentence, at_s, word_s);
  double t = at_s;
  for (auto& w : words) {
    int count = 1;
    if (!w.word.empty() && std::all_of(w.word.begin(), w.word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      count = spoken_number_words(std::stol(w.word.substr(0, 9)));
    }
    spoken += static_cast<std::size_t>(count);
    w.start = t;
    w.end = t + word_s * (count - 0.1);
    t += word_s * count;
  }
  return words;
}

// Sentences of 4 to about 20 words with pauses of 0.25-0.75 s, until `minutes` are filled.
Talk make_talk(double minutes) {
  static constexpr const char* kOpenings[] = {"", "After a long discussion this morning, ", "As you can see, ",
                                              "", "In short, ", "Before we move on to the next point, "};
  static constexpr const char* kEndings[] = {"", " and everybody agreed", "", " because the numbers were clear",
                                             " while the rest of us waited for the final version of the report", ""};
  const std::vector<std::string> base = tolkaris::testing::distinct_sentences(4000);
  std::vector<std::vector<localcloud::ScriptWord>> phrases;
  Talk talk;
  double at = 0.5;
  for (std::size_t i = 0; at < minutes * 60.0; ++i) {
    std::string sentence = base[i];
    if (i % 7 == 3) {
      sentence = "Day " + std::to_string(i + 1) + " is done.";
    } else {
      sentence.pop_back();  // the full stop goes after the ending
      sentence = kOpenings[i % 6] + sentence + kEndings[(i / 2) % 6] + ".";
      if (!sentence.empty() && std::islower(static_cast<unsigned char>(sentence[0]))) sentence[0] = static_cast<char>(std::toupper(sentence[0]));
    }
    auto words = spoken_words(sentence, at, kWordS, talk.words);
    at = words.back().end + 0.25 + 0.1 * static_cast<double>((i * 7) % 6);
    phrases.push_back(std::move(words));
  }
  talk.sentences = phrases.size();
  talk.duration_s = at;
  talk.script = localcloud::script_from_phrases(phrases, kFinalLagS);
  return talk;
}

struct Unit {
  double at_s;      // when its speech started, seconds into the session
  double delay_ms;  // end of its source speech -> first sample written
};

struct Session {
  const char* name;
  engine::BrainRuntimeSettings settings;
  std::mutex mutex;
  std::vector<Unit> units;
  Clock::time_point started;
  std::unique_ptr<engine::BrainOnlyTranslator> translator;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)))];
}

// Least-squares slope of delay (s) against time (min): seconds of delay gained per minute of talk.
double slope(const std::vector<Unit>& units) {
  if (units.size() < 2) return NAN;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& u : units) {
    const double x = u.at_s / 60.0, y = u.delay_ms / 1000.0;
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double n = static_cast<double>(units.size());
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void write_svg(const std::string& path, const std::vector<const Session*>& sessions, double minutes) {
  const double w = 900, h = 420, left = 60, right = 20, top = 30, bottom = 50;
  double max_delay = 5.0;
  for (const auto* s : sessions) {
    for (const auto& u : s->units) max_delay = std::max(max_delay, u.delay_ms / 1000.0);
  }
  max_delay = std::ceil(max_delay);
  auto x = [&](double at_s) { return left + (w - left - right) * (at_s / 60.0) / minutes; };
  auto y = [&](double delay_s) { return h - bottom - (h - top - bottom) * delay_s / max_delay; };
  std::ofstream out(path);
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w << "\" height=\"" << h
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out << "<text x=\"" << left << "\" y=\"18\">Delay of each unit (s) against time into the talk (min)</text>\n";
  const double step = max_delay > 40 ? 10 : max_delay > 12 ? 5 : 1;
  for (double d = 0; d <= max_delay + 1e-9; d += step) {
    out << "<line x1=\"" << left << "\" x2=\"" << w - right << "\" y1=\"" << y(d) << "\" y2=\"" << y(d)
        << "\" stroke=\"#ddd\"/><text x=\"" << left - 8 << "\" y=\"" << y(d) + 4 << "\" text-anchor=\"end\">" << d
        << "</text>\n";
  }
  for (double m = 0; m <= minutes + 1e-9; m += minutes > 10 ? 5 : 1) {
    out << "<text x=\"" << x(m * 60) << "\" y=\"" << h - bottom + 18 << "\" text-anchor=\"middle\">" << m << "</text>\n";
  }
  out << "<line x1=\"" << left << "\" x2=\"" << w - right << "\" y1=\"" << y(4) << "\" y2=\"" << y(4)
      << "\" stroke=\"#888\" stroke-dasharray=\"6 4\"/><text x=\"" << w - right << "\" y=\"" << y(4) - 4
      << "\" text-anchor=\"end\" fill=\"#555\">4 s</text>\n";
  const char* colours[] = {"#c0392b", "#2471a3"};
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    out << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << colours[i % 2] << "\" points=\"";
    for (const auto& u : sessions[i]->units) out << x(u.at_s) << "," << y(u.delay_ms / 1000.0) << " ";
    out << "\"/>\n<text x=\"" << left + 10 + 160.0 * static_cast<double>(i) << "\" y=\"" << h - 12 << "\" fill=\""
        << colours[i % 2] << "\">" << sessions[i]->name << "</text>\n";
  }
  out << "</svg>\n";
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = std::stod(arg(argc, argv, "--minutes", "20"));
  const std::string svg = arg(argc, argv, "--svg", "long_talk_delay.svg");
  const std::string target = arg(argc, argv, "--target", "Spanish");

  tolkaris::testing::AudioRig& rig = tolkaris::testing::AudioRig::shared();
  (void)rig;
  engine::AudioLayer& layer = engine::shared_audio_layer();
  tolkaris::testing::LocalCloudInstance local;
  localcloud::HostedEngines engines;
  engines.translation = std::make_shared<localcloud::TranslationEngine>();
  engines.speech = std::make_shared<localcloud::SpeechEngine>(localcloud::kSpeechSampleRate);
  if (!engines.speech->available()) {
    std::fprintf(stderr, "the speech synthesiser is not available\n");
    return 1;
  }
  localcloud::use_hosted_engines(local.state(), engines);
  // Service times of a real hosted service; speech streams at real time.
  localcloud::BrainStandInOptions service;
  service.decision_delay = 150ms;
  service.translation_delay = 250ms;
  service.speech_first_bytes_delay = 200ms;
  local.set_brain_options(service);

  const Talk talk = make_talk(minutes);
  local.cloud().recognition().set_script(talk.script);
  std::printf("talk: %.1f min, %zu sentences, %zu words, %.0f words a minute, English -> %s\n",
              talk.duration_s / 60.0, talk.sentences, talk.words, talk.words / (talk.duration_s / 60.0),
              target.c_str());
  std::fflush(stdout);

  Session before{"before (sequential)", {}, {}, {}, {}, {}};
  Session after{"after (look-ahead, catch-up)", {}, {}, {}, {}, {}};
  before.settings = local.session_settings(target, "rt-before");
  before.settings.speech_lookahead = 0;
  before.settings.catch_up_max_rate = 1.0;
  before.settings.output_device_id = tolkaris::testing::AudioRig::device_index(layer, "Speakers", true);
  after.settings = local.session_settings(target, "rt-after");
  after.settings.output_device_id = tolkaris::testing::AudioRig::device_index(layer, "Headphones", true);
  after.settings.catch_up_max_rate =
      std::stod(arg(argc, argv, "--max-rate", std::to_string(after.settings.catch_up_max_rate).c_str()));
  after.settings.catch_up_target_s =
      std::stod(arg(argc, argv, "--behind-target", std::to_string(after.settings.catch_up_target_s).c_str()));
  std::printf("after: catch-up past %.1f s behind, at most %.2fx\n", after.settings.catch_up_target_s,
              after.settings.catch_up_max_rate);
  for (Session* s : {&before, &after}) {
    s->settings.input_device_id = tolkaris::testing::AudioRig::device_index(layer, tolkaris::testing::AudioRig::kMicrophoneName);
    engine::TranslatorHooks hooks;
    hooks.on_latency = [s](const std::string&, double latency_ms) {
      std::lock_guard lock(s->mutex);
      s->units.push_back({std::chrono::duration<double>(Clock::now() - s->started).count(), latency_ms});
    };
    s->translator = std::make_unique<engine::BrainOnlyTranslator>(s->settings, layer, engine::TranslationLogCallback{},
                                                                   std::move(hooks));
  }
  for (Session* s : {&before, &after}) {
    s->started = Clock::now();
    s->translator->start();
  }
  // The talk, then time for the backlog of the slower session to be spoken.
  const auto talk_end = Clock::now() + std::chrono::duration<double>(talk.duration_s + 2.0);
  std::size_t reported = 0;
  while (Clock::now() < talk_end + std::chrono::duration<double>(talk.duration_s * 0.5 + 10.0)) {
    std::this_thread::sleep_for(5s);
    std::lock_guard a(before.mutex), b(after.mutex);
    const std::size_t done = std::min(before.units.size(), after.units.size());
    if (done / 20 != reported / 20) {
      std::printf("  %.1f min: %zu / %zu units heard (before / after)\n",
                  std::chrono::duration<double>(Clock::now() - after.started).count() / 60.0, before.units.size(),
                  after.units.size());
      std::fflush(stdout);
      reported = done;
    }
    if (Clock::now() > talk_end && before.units.size() >= talk.sentences && after.units.size() >= talk.sentences) break;
  }
  for (Session* s : {&before, &after}) s->translator->stop();

  std::printf("\nunit  before: at (min)  delay (s)   after: at (min)  delay (s)\n");
  const std::size_t rows = std::max(before.units.size(), after.units.size());
  for (std::size_t i = 0; i < rows; ++i) {
    auto cell = [&](const Session& s) {
      char text[48];
      if (i < s.units.size()) {
        std::snprintf(text, sizeof text, "%15.2f %10.2f", s.units[i].at_s / 60.0, s.units[i].delay_ms / 1000.0);
      } else {
        std::snprintf(text, sizeof text, "%26s", "-");
      }
      return std::string(text);
    };
    std::printf("%4zu %s   %s\n", i + 1, cell(before).c_str(), cell(after).c_str());
  }

  std::printf("\nstretch (min)   before: n  median (s)  p95 (s)    after: n  median (s)  p95 (s)\n");
  const double total_min = std::ceil(talk.duration_s / 60.0 / 5.0) * 5.0;
  for (double from = 0; from < total_min + 5; from += 5) {
    auto stats = [&](const Session& s) {
      std::vector<double> d;
      for (const auto& u : s.units) {
        if (u.at_s >= from * 60 && u.at_s < (from + 5) * 60) d.push_back(u.delay_ms / 1000.0);
      }
      char text[64];
      std::snprintf(text, sizeof text, "%9zu %11.2f %8.2f", d.size(), quantile(d, 0.5), quantile(d, 0.95));
      return std::pair{d.size(), std::string(text)};
    };
    const auto [nb, tb] = stats(before);
    const auto [na, ta] = stats(after);
    if (nb == 0 && na == 0) continue;
    std::printf("%5.0f-%-5.0f    %s   %s\n", from, from + 5, tb.c_str(), ta.c_str());
  }
  std::printf("\nslope of delay over the talk: before %+.3f s per minute, after %+.3f s per minute\n",
              slope(before.units), slope(after.units));
  std::printf("units heard: before %zu, after %zu, of %zu sentences\n", before.units.size(), after.units.size(),
              talk.sentences);
  write_svg(svg, {&before, &after}, std::max(minutes, (talk.duration_s * 1.5) / 60.0) + 0.5);
  std::printf("delay against time: %s\n", svg.c_str());
  return 0;
}
