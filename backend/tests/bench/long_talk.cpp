// A continuous talk on the headless audio rig with the stand-ins' real translator and synthesiser:
// sentences of varied length back to back with short natural pauses (at least 150 words a minute),
// delivered by the recognition stand-in on a schedule. Three sessions hear the same talk side by
// side: "before" translates and speaks one unit at a time at its own pace (no look-ahead, no
// catch-up) with the hosted decision committing whole sentences; two "after" sessions run with the
// defaults (look-ahead and catch-up), one against sentence commits and one against a decision
// service that also commits at clause boundaries. Prints every unit's delay (the end of its source
// speech to the first sample of its translation written to the output device), the median and p95
// per 5-minute stretch, the slope over the talk, the units over 4 s with where their delay came
// from, the speed changes a minute, the output's gaps (the device running dry mid-speech), and
// writes an SVG of delay against time. Prints figures; asserts nothing.
//
// Usage: bench_long_talk [--minutes N] [--svg PATH] [--target LANGUAGE] [--max-rate R] [--behind-target S]
//                        [--speech-pace P]
//        (defaults: 20 minutes, long_talk_delay.svg, Spanish, the session's catch-up settings, and
//        speech sent at real time)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/paced_speech.h"
#include "engine/audio/shared_audio_layer.h"
#include "engine/brain/brain_only_translator.h"
#include "engine/support/perf_trace.h"
#include "hosted/brain_routes.h"
#include "hosted/hosted_engines.h"
#include "hosted/speech_engine.h"
#include "hosted/speech_synth.h"
#include "recognition/recognition_script.h"
#include "support/audio_rig.h"
#include "support/local_cloud_fixture.h"
#include "support/varied_script.h"

namespace {

using namespace tolkaris;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kWordS = 0.33;     // 182 words a minute while a sentence runs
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
    if (!w.word.empty() &&
        std::all_of(w.word.begin(), w.word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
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
  static constexpr const char* kOpenings[] = {
      "",           "After a long discussion this morning, ", "As you can see, ", "",
      "In short, ", "Before we move on to the next point, "};
  static constexpr const char* kEndings[] = {"",
                                             " and everybody agreed",
                                             "",
                                             " because the numbers were clear",
                                             " while the rest of us waited for the final version of the report",
                                             ""};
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
      if (!sentence.empty() && std::islower(static_cast<unsigned char>(sentence[0])))
        sentence[0] = static_cast<char>(std::toupper(sentence[0]));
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
  Session(const char* n, const char* c) : name(n), colour(c) {}
  const char* name;
  const char* colour;
  engine::BrainRuntimeSettings settings;
  std::mutex mutex;
  std::vector<Unit> units;
  std::vector<engine::PlayedUnit> played;
  std::shared_ptr<engine::PlaybackLag> lag = std::make_shared<engine::PlaybackLag>();
  Clock::time_point started;
  double started_mono = 0.0;  // the same moment on the engine's clock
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
    out << "<text x=\"" << x(m * 60) << "\" y=\"" << h - bottom + 18 << "\" text-anchor=\"middle\">" << m
        << "</text>\n";
  }
  out << "<line x1=\"" << left << "\" x2=\"" << w - right << "\" y1=\"" << y(4) << "\" y2=\"" << y(4)
      << "\" stroke=\"#888\" stroke-dasharray=\"6 4\"/><text x=\"" << w - right << "\" y=\"" << y(4) - 4
      << "\" text-anchor=\"end\" fill=\"#555\">4 s</text>\n";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    out << "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" << sessions[i]->colour << "\" points=\"";
    for (const auto& u : sessions[i]->units) out << x(u.at_s) << "," << y(u.delay_ms / 1000.0) << " ";
    out << "\"/>\n<text x=\"" << left + 10 + 270.0 * static_cast<double>(i) << "\" y=\"" << h - 12 << "\" fill=\""
        << sessions[i]->colour << "\">" << sessions[i]->name << "</text>\n";
  }
  out << "</svg>\n";
}

// The least delay any speed control could give these units at a cap: every unit starts the moment
// its speech could first exist (`ready_s` after its source ended: recognition's final result and
// the service times) or the moment the unit before it ends, and plays wholly at the cap with no
// silence at either edge, but never ends before its last sound has arrived: the service sends speech
// at `pace` times real time from the moment it is ready (0: all at once). Nothing the engine does can
// start a unit earlier, so a p95 over 4 s here means no speed control under this cap and this pace
// meets 4 s on this talk. Returns (time into the session, delay).
std::vector<Unit> least_delays(const std::vector<engine::PlayedUnit>& played, const std::vector<double>& speech_s,
                               double started_mono, double ready_s, double cap, double pace) {
  std::vector<Unit> out;
  double previous_end = -1e9;
  for (std::size_t i = 0; i < played.size(); ++i) {
    if (!played[i].source_end_s) continue;
    const double ready = *played[i].source_end_s + ready_s;
    const double start = std::max(ready, previous_end);
    previous_end = std::max(start + speech_s[i] / cap, pace > 0 ? ready + speech_s[i] / pace : 0.0);
    out.push_back({start - started_mono, (start - *played[i].source_end_s) * 1000.0});
  }
  return out;
}

// Seconds of speech the synthesiser gives a translation, its silence before the first and after
// the last sound removed.
double sounding_seconds(localcloud::SpeechEngine& speech, const std::string& text, const std::string& language) {
  const auto spoken = speech.speak(text, language);
  if (!spoken || spoken->samples.empty()) return 0.0;
  const auto loud = [](float s) { return std::fabs(s) >= engine::PacedSpeech::SILENCE_LEVEL; };
  const auto first = std::find_if(spoken->samples.begin(), spoken->samples.end(), loud);
  const auto last = std::find_if(spoken->samples.rbegin(), spoken->samples.rend(), loud);
  if (first == spoken->samples.end()) return 0.0;
  const auto n = std::distance(first, last.base());
  return static_cast<double>(n) / spoken->sample_rate;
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
  // Service times of a real hosted service. Speech streams at real time unless asked otherwise
  // (--speech-pace N: N times real time, 0 as fast as the socket takes it).
  localcloud::BrainStandInOptions service;
  service.tts_speed = std::stod(arg(argc, argv, "--speech-pace", "1"));
  service.decision_delay = 150ms;
  service.translation_delay = 250ms;
  service.speech_first_bytes_delay = 200ms;
  local.set_brain_options(service);

  const Talk talk = make_talk(minutes);
  local.cloud().recognition().set_script(talk.script);
  std::printf("talk: %.1f min, %zu sentences, %zu words, %.0f words a minute, English -> %s\n", talk.duration_s / 60.0,
              talk.sentences, talk.words, talk.words / (talk.duration_s / 60.0), target.c_str());
  std::fflush(stdout);

  Session before{"before (sequential, sentences)", "#c0392b"};
  Session sentences{"after, sentence commits", "#2471a3"};
  Session clauses{"after, clause commits", "#1e8449"};
  const std::vector<Session*> all = {&before, &sentences, &clauses};
  before.settings = local.session_settings(target, "rt-before");
  before.settings.speech_lookahead = 0;
  before.settings.catch_up_max_rate = 1.0;
  before.settings.output_device_id = tolkaris::testing::AudioRig::device_index(layer, "Speakers", true);
  sentences.settings = local.session_settings(target, "rt-sentences");
  sentences.settings.output_device_id = tolkaris::testing::AudioRig::device_index(layer, "Headphones", true);
  clauses.settings = local.session_settings(target, "rt-clauses");
  clauses.settings.output_device_id =
      tolkaris::testing::AudioRig::device_index(layer, tolkaris::testing::AudioRig::kVirtualMicrophoneName, true);
  for (Session* s : {&sentences, &clauses}) {
    s->settings.catch_up_max_rate =
        std::stod(arg(argc, argv, "--max-rate", std::to_string(s->settings.catch_up_max_rate).c_str()));
    s->settings.catch_up_target_s =
        std::stod(arg(argc, argv, "--behind-target", std::to_string(s->settings.catch_up_target_s).c_str()));
  }
  std::printf("after: catch-up past %.1f s behind, at most %.2fx; speech sent at %gx real time (0: at once)\n",
              sentences.settings.catch_up_target_s, sentences.settings.catch_up_max_rate, service.tts_speed);
  for (Session* s : all) {
    s->settings.input_device_id =
        tolkaris::testing::AudioRig::device_index(layer, tolkaris::testing::AudioRig::kMicrophoneName);
    // The rig's microphone never hears the speech played, and the loop guard would take a clause the
    // talk repeats within seconds ("because the numbers were clear") for the session's own echo.
    s->settings.echo_cancellation = false;
    engine::TranslatorHooks hooks;
    hooks.on_latency = [s](const std::string&, double latency_ms) {
      std::lock_guard lock(s->mutex);
      s->units.push_back({std::chrono::duration<double>(Clock::now() - s->started).count(), latency_ms});
    };
    hooks.on_played = [s](const engine::PlayedUnit& unit) {
      std::lock_guard lock(s->mutex);
      s->played.push_back(unit);
    };
    hooks.playback = s->lag;
    s->translator = std::make_unique<engine::BrainOnlyTranslator>(s->settings, layer, engine::TranslationLogCallback{},
                                                                  std::move(hooks));
  }
  for (Session* s : all) {
    // The stand-in's sessions keep the decision policy in force when they start.
    localcloud::BrainStandInOptions policy = service;
    policy.clause_commits = s == &clauses;
    local.set_brain_options(policy);
    s->started = Clock::now();
    s->started_mono = engine::monotonic_seconds();
    s->translator->start();
  }
  local.set_brain_options(service);
  // The talk, then time for the backlog of the slower sessions to be spoken.
  const auto talk_end = Clock::now() + std::chrono::duration<double>(talk.duration_s + 2.0);
  std::size_t reported = 0;
  std::vector<std::size_t> last_counts(all.size(), 0);
  auto quiet_since = Clock::now();
  while (Clock::now() < talk_end + std::chrono::duration<double>(talk.duration_s * 0.5 + 10.0)) {
    std::this_thread::sleep_for(5s);
    std::vector<std::size_t> counts;
    for (Session* s : all) {
      std::lock_guard lock(s->mutex);
      counts.push_back(s->units.size());
    }
    const std::size_t done = *std::min_element(counts.begin(), counts.end());
    if (done / 20 != reported / 20) {
      std::printf("  %.1f min: %zu / %zu / %zu units heard\n",
                  std::chrono::duration<double>(Clock::now() - sentences.started).count() / 60.0, counts[0], counts[1],
                  counts[2]);
      std::fflush(stdout);
      reported = done;
    }
    if (counts != last_counts) quiet_since = Clock::now();
    last_counts = counts;
    // Every sentence has been heard in each session and nothing more has come for a while.
    if (Clock::now() > talk_end && done >= talk.sentences && Clock::now() - quiet_since > 15s) break;
  }
  for (Session* s : all) s->translator->stop();

  std::printf("\nunit  %-26s   %-26s   %-26s\n", before.name, sentences.name, clauses.name);
  std::printf("      %15s %10s   %15s %10s   %15s %10s\n", "at (min)", "delay (s)", "at (min)", "delay (s)", "at (min)",
              "delay (s)");
  std::size_t rows = 0;
  for (const Session* s : all) rows = std::max(rows, s->units.size());
  for (std::size_t i = 0; i < rows; ++i) {
    std::string line;
    for (const Session* s : all) {
      char text[48];
      if (i < s->units.size()) {
        std::snprintf(text, sizeof text, "%15.2f %10.2f   ", s->units[i].at_s / 60.0, s->units[i].delay_ms / 1000.0);
      } else {
        std::snprintf(text, sizeof text, "%26s   ", "-");
      }
      line += text;
    }
    std::printf("%4zu  %s\n", i + 1, line.c_str());
  }

  std::printf("\nstretch (min)   %-30s %-30s %-30s\n", before.name, sentences.name, clauses.name);
  std::printf("                %5s %11s %8s    %5s %11s %8s    %5s %11s %8s\n", "n", "median (s)", "p95 (s)", "n",
              "median (s)", "p95 (s)", "n", "median (s)", "p95 (s)");
  const double total_min = std::ceil(talk.duration_s / 60.0 / 5.0) * 5.0;
  for (double from = 0; from < total_min + 5; from += 5) {
    std::string line;
    std::size_t heard = 0;
    for (const Session* s : all) {
      std::vector<double> d;
      for (const auto& u : s->units) {
        if (u.at_s >= from * 60 && u.at_s < (from + 5) * 60) d.push_back(u.delay_ms / 1000.0);
      }
      heard += d.size();
      char text[64];
      std::snprintf(text, sizeof text, "%5zu %11.2f %8.2f    ", d.size(), quantile(d, 0.5), quantile(d, 0.95));
      line += text;
    }
    if (heard == 0) continue;
    std::printf("%5.0f-%-5.0f     %s\n", from, from + 5, line.c_str());
  }

  // Output gaps: the times the device ran dry in the middle of a unit's speech (the listener heard
  // it stutter), and in how many units.
  std::printf("\n%-32s %10s %12s %10s %14s %20s\n", "session", "units", "slope (s/min)", "over 4 s", "speed changes",
              "output gaps (units)");
  for (const Session* s : all) {
    std::size_t over = 0;
    for (const auto& u : s->units) over += u.delay_ms > 4000.0 ? 1 : 0;
    unsigned long gaps = 0;
    std::size_t stuttered = 0;
    for (const auto& p : s->played) {
      gaps += p.output_gaps;
      stuttered += p.output_gaps > 0 ? 1 : 0;
    }
    std::printf("%-32s %10zu %+12.3f %10zu %9.1f/min %13lu (%zu)\n", s->name, s->units.size(), slope(s->units), over,
                static_cast<double>(s->lag->rate_changes()) / (talk.duration_s / 60.0), gaps, stuttered);
  }

  // Where the delay of the late units came from: waiting for the unit before to finish playing
  // (its speech still ran when this unit's source ended), or the way through decision,
  // translation and first speech bytes after that (or after the source ended, if nothing played).
  std::printf("\nunits over 4 s: where the delay came from (mean seconds)\n");
  std::printf("%-32s %6s %9s %16s %18s %14s %14s\n", "session", "units", "delay", "behind previous",
              "decision to sound", "own source", "previous speech");
  for (const Session* s : all) {
    std::size_t n = 0;
    double delay = 0, waited = 0, rest = 0, own = 0, previous = 0;
    for (std::size_t i = 0; i < s->played.size(); ++i) {
      const engine::PlayedUnit& u = s->played[i];
      if (!u.source_end_s) continue;
      const double d = u.speech_start_s - *u.source_end_s;
      if (d <= 4.0) continue;
      const double prev_end = i > 0 ? s->played[i - 1].speech_end_s : 0.0;
      const double w = std::max(0.0, prev_end - *u.source_end_s);
      ++n;
      delay += d;
      waited += w;
      rest += d - w;
      own += u.source_start_s ? *u.source_end_s - *u.source_start_s : 0.0;
      previous += i > 0 ? s->played[i - 1].speech_end_s - s->played[i - 1].speech_start_s : 0.0;
    }
    if (n == 0) {
      std::printf("%-32s %6d\n", s->name, 0);
      continue;
    }
    const double k = static_cast<double>(n);
    std::printf("%-32s %6zu %9.2f %16.2f %18.2f %14.2f %14.2f\n", s->name, n, delay / k, waited / k, rest / k, own / k,
                previous / k);
  }
  // Each late unit of the sessions with catch-up, beside the unit it waited for.
  std::printf("\nlate units: delay, own source, gap after the unit before | that unit's delay, source, playing time\n");
  for (const Session* s : {&sentences, &clauses}) {
    for (std::size_t i = 1; i < s->played.size(); ++i) {
      const engine::PlayedUnit& u = s->played[i];
      const engine::PlayedUnit& p = s->played[i - 1];
      if (!u.source_end_s || !p.source_end_s || !u.source_start_s || !p.source_start_s) continue;
      const double d = u.speech_start_s - *u.source_end_s;
      if (d <= 4.0) continue;
      std::printf("%s: %.2f own %.2f gap %.2f | before %.2f src %.2f played %.2f | %s | %s\n", s->name, d,
                  *u.source_end_s - *u.source_start_s, *u.source_start_s - *p.source_end_s,
                  p.speech_start_s - *p.source_end_s, *p.source_end_s - *p.source_start_s,
                  p.speech_end_s - p.speech_start_s, p.source.c_str(), u.source.c_str());
    }
  }
  // The floor under these units: how low their p95 could go at this cap and at higher ones.
  const double ready_s = kFinalLagS + std::chrono::duration<double>(service.decision_delay).count() +
                         std::chrono::duration<double>(service.translation_delay).count() +
                         std::chrono::duration<double>(service.speech_first_bytes_delay).count();
  std::printf(
      "\nleast possible delay: every unit starts %.2f s after its source ended or when the one before ends,"
      " and plays wholly at the cap with no edge silence, ending no sooner than its speech arrives"
      " (p95 per stretch, s; units over 4 s)\n",
      ready_s);
  for (const Session* s : {&sentences, &clauses}) {
    std::vector<double> speech_s;
    for (const auto& u : s->played) speech_s.push_back(sounding_seconds(*engines.speech, u.translation, target));
    const struct {
      double cap;
      double pace;
    } bounds[] = {{s->settings.catch_up_max_rate, 1.0},
                  {s->settings.catch_up_max_rate, 2.0},
                  {s->settings.catch_up_max_rate, 0.0},
                  {1.5, 0.0}};
    for (const auto& bound : bounds) {
      const double cap = bound.cap;
      const double pace = bound.pace;
      const std::vector<Unit> least = least_delays(s->played, speech_s, s->started_mono, ready_s, cap, pace);
      std::string line;
      for (double from = 0; from < talk.duration_s / 60.0; from += 5) {
        std::vector<double> d;
        for (const auto& u : least) {
          if (u.at_s >= from * 60 && u.at_s < (from + 5) * 60) d.push_back(u.delay_ms / 1000.0);
        }
        char text[32];
        std::snprintf(text, sizeof text, " %5.2f", quantile(d, 0.95));
        line += text;
      }
      const auto over = std::count_if(least.begin(), least.end(), [](const Unit& u) { return u.delay_ms > 4000.0; });
      char arrives[32];
      if (pace > 0) {
        std::snprintf(arrives, sizeof arrives, "%gx real time", pace);
      } else {
        std::snprintf(arrives, sizeof arrives, "all at once");
      }
      std::printf("%-26s cap %.2fx, speech %-14s: p95%s; %td of %zu over 4 s\n", s->name, cap, arrives, line.c_str(),
                  over, least.size());
    }
  }
  write_svg(svg, {&before, &sentences, &clauses}, std::max(minutes, (talk.duration_s * 1.5) / 60.0) + 0.5);
  std::printf("delay against time: %s\n", svg.c_str());
  return 0;
}
