/*
 * Builds timed lists of recognition messages and the scripts that play them back against a
 * connection's audio clock. Text becomes words with times, words become a growing series of
 * interim results plus a final one, and the phrases' steps are merged into one list sorted by
 * time. A repeating script is stored once; later repetitions are derived by moving the step times
 * and the word times inside the messages together.
 */
#include "recognition/recognition_script.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace localcloud {

// Start and duration come from the first and last word, so the list must be in time order: words
// at 0.5-0.815 and 0.85-1.165 give start 0.5 and duration 0.665. An empty list gives zeros and an
// empty transcript.
nlohmann::json results_message(const std::vector<ScriptWord>& words, bool is_final, bool speech_final) {
  nlohmann::json list = nlohmann::json::array();
  double first = words.empty() ? 0.0 : words.front().start;
  double last = words.empty() ? 0.0 : words.back().end;
  std::string transcript;
  for (const auto& w : words) {
    nlohmann::json entry = {{"word", w.word}, {"start", w.start}, {"end", w.end}, {"confidence", w.confidence}};
    if (!w.punctuated_word.empty()) entry["punctuated_word"] = w.punctuated_word;
    list.push_back(std::move(entry));
    if (!transcript.empty()) transcript += ' ';
    transcript += w.punctuated_word.empty() ? w.word : w.punctuated_word;
  }
  return {
      {"type", "Results"},
      {"channel_index", {0, 1}},
      {"duration", last - first},
      {"start", first},
      {"is_final", is_final},
      {"speech_final", speech_final},
      {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.98}, {"words", list}}}}}},
  };
}

std::vector<ScriptWord> timed_words(const std::string& text, double start_s, double word_s) {
  std::vector<ScriptWord> out;
  std::istringstream in(text);
  std::string token;
  double t = start_s;
  while (in >> token) {
    std::string bare;
    for (unsigned char c : token) {
      // Bytes from 0x80 up belong to multi-byte UTF-8 characters and are kept, so that accented
      // letters are not cut out of the word.
      if (std::isalnum(c) || c == '\'' || c >= 0x80) bare.push_back(static_cast<char>(std::tolower(c)));
    }
    // A token made of punctuation alone, such as "-", stands for itself instead of becoming an
    // empty word. The word fills 90% of its slot: from 0.5 with 0.35 s slots it ends at 0.815, and
    // the next begins at 0.85.
    out.push_back({bare.empty() ? token : bare, token, t, t + word_s * 0.9});
    t += word_s;
  }
  return out;
}

std::vector<ScriptStep> phrase_steps(const std::vector<ScriptWord>& words, double final_lag_s) {
  std::vector<ScriptStep> steps;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::vector<ScriptWord> so_far(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    steps.push_back({words[i].end, StepAction::send_json, results_message(so_far, false, false), {}, 0});
  }
  if (!words.empty()) {
    steps.push_back({words.back().end + final_lag_s, StepAction::send_json, results_message(words, true, true), {}, 0});
  }
  return steps;
}

RecognitionScript script_from_phrases(const std::vector<std::vector<ScriptWord>>& phrases, double final_lag_s) {
  RecognitionScript script;
  for (const auto& phrase : phrases) {
    auto steps = phrase_steps(phrase, final_lag_s);
    script.steps.insert(script.steps.end(), steps.begin(), steps.end());
  }
  // A phrase's late final result can fall after the next phrase's first steps; the stable sort
  // keeps steps with equal times in the order they were built.
  std::stable_sort(script.steps.begin(), script.steps.end(),
                   [](const ScriptStep& a, const ScriptStep& b) { return a.after_audio_s < b.after_audio_s; });
  return script;
}

std::vector<std::string> default_script_sentences() {
  return {
      "Good morning everyone, thank you for joining.",
      "Today we look at the results of the last quarter.",
      "Please ask your questions at the end.",
  };
}

RecognitionScript speech_following_script() {
  RecognitionScript script;
  script.follow_speech = default_script_sentences();
  return script;
}

RecognitionScript listening_script() {
  RecognitionScript script;
  script.listen = true;
  return script;
}

RecognitionScript default_recognition_script() {
  const std::vector<std::string> sentences = default_script_sentences();
  std::vector<std::vector<ScriptWord>> phrases;
  double t = 0.5;
  for (const auto& s : sentences) {
    phrases.push_back(timed_words(s, t));
    t = phrases.back().back().end + 1.2;
  }
  RecognitionScript script = script_from_phrases(phrases);
  // Here t lies 1.2 s past the end of the last sentence, which leaves room for its final result
  // before the next repetition.
  script.repeat_every_s = t;
  return script;
}

namespace {

void shift_words(nlohmann::json& message, double by) {
  if (!message.is_object() || message.value("type", "") != "Results") return;
  if (message.contains("start") && message["start"].is_number()) message["start"] = message["start"].get<double>() + by;
  auto& alternatives = message["channel"]["alternatives"];
  if (!alternatives.is_array()) return;
  for (auto& alt : alternatives) {
    if (!alt.contains("words")) continue;
    for (auto& w : alt["words"]) {
      for (const char* key : {"start", "end"}) {
        if (w.contains(key) && w[key].is_number()) w[key] = w[key].get<double>() + by;
      }
    }
  }
}

}  // namespace

std::vector<ScriptStep> script_cycle(const RecognitionScript& script, int cycle) {
  if (cycle == 0) return script.steps;
  std::vector<ScriptStep> out = script.steps;
  // The shift starts from the original steps: with a period of 10 s, cycle 2 moves a step at 0.8 s
  // to 20.8 s.
  const double by = script.repeat_every_s * cycle;
  for (auto& step : out) {
    step.after_audio_s += by;
    shift_words(step.message, by);
  }
  return out;
}

}  // namespace localcloud
