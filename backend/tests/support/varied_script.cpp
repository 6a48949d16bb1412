/*
 * Makes speech material for listening tests: generated sentences that a recognition script hands
 * out, and a WAV of spoken sentences with fixed pauses between them.
 */
#include "support/varied_script.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace tolkaris::testing {

std::vector<std::string> distinct_sentences(std::size_t count) {
  static constexpr std::array subjects = {
      "The committee",    "Our team",     "The new partner",  "The board",          "Every region",
      "The sales office", "The factory",  "Our support desk", "The research group", "The city council",
      "The school",       "The hospital", "The bakery"};
  static constexpr std::array verbs = {"reviewed", "approved",  "questioned", "published", "postponed", "extended",
                                       "finished", "discussed", "measured",   "improved",  "rejected"};
  static constexpr std::array objects = {"the budget",          "the timetable",     "the harvest report",
                                         "the travel plan",     "the safety rules",  "the river survey",
                                         "the winter schedule", "the price list",    "the museum project",
                                         "the garden design",   "the bridge repairs"};
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The three indexes count like the digits of a number, the subject changing fastest. For i =
    // 14 they are 1, 1 and 0, giving "Our team approved the budget on day 15." The 13 subjects, 11
    // verbs and 11 objects make 1573 combinations; after that the wording starts over and only the
    // day number differs.
    const std::size_t s = i % subjects.size();
    const std::size_t v = (i / subjects.size()) % verbs.size();
    const std::size_t o = (i / (subjects.size() * verbs.size())) % objects.size();
    out.push_back(std::string(subjects[s]) + " " + verbs[v] + " " + objects[o] + " on day " + std::to_string(i + 1) +
                  ".");
  }
  return out;
}

localcloud::RecognitionScript varied_speech_script(std::size_t count) {
  localcloud::RecognitionScript script;
  script.follow_speech = distinct_sentences(count);
  return script;
}

void write_paused_speech(const std::filesystem::path& wav) {
  const std::string pause = "<break time=\"900ms\"/>";
  // The -m option makes espeak-ng read the break tags as markup instead of speaking them. The path
  // stands in single quotes for the shell, so it must not contain one itself.
  const std::string command = "espeak-ng -m -s 150 -w '" + wav.string() + "' '<speak>Good morning everyone." + pause +
                              "Today we look at the results." + pause + "Please ask your questions." + pause +
                              "</speak>'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed: " + command);
}

}  // namespace tolkaris::testing
