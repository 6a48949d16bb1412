#include "hosted/unit_decisions.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "common/text.h"

namespace localcloud {
namespace {

constexpr double kHandledMarginS = 0.01;

// The word without the quotes and brackets that may close it.
std::string_view bare_end(std::string_view word) {
  while (!word.empty() && (std::isspace(static_cast<unsigned char>(word.back())) || word.back() == '"' ||
                           word.back() == '\'' || word.back() == ')' || word.back() == ']')) {
    word.remove_suffix(1);
  }
  return word;
}

bool ends_clause(std::string_view word) {
  word = bare_end(word);
  return !word.empty() && (word.back() == ',' || word.back() == ';' || word.back() == ':');
}

// Words that open a new clause. Words that are as often prepositions ("after", "before", "since")
// or determiners ("that") are left out: a boundary before them could split a phrase.
bool opens_clause(std::string_view word) {
  static constexpr std::array<std::string_view, 16> kConjunctions = {
      "and",     "but",    "or",    "so",    "because", "while", "although", "though",
      "whereas", "unless", "until", "which", "who",     "when",  "where",    "if"};
  std::string bare;
  for (const char c : word) {
    if (std::isalpha(static_cast<unsigned char>(c))) bare += c;
  }
  bare = ascii_lower(bare);
  return std::find(kConjunctions.begin(), kConjunctions.end(), bare) != kConjunctions.end();
}

std::string words_text(const std::vector<EventWord>& words, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (words[i].text.empty()) continue;
    if (!text.empty()) text += ' ';
    text += words[i].text;
  }
  return text;
}

std::string with_carry(UnitMemory& memory, const std::string& text) {
  std::string unit = memory.carry.empty() ? text : memory.carry + " " + text;
  memory.carry.clear();
  memory.carry_words = 0;
  return unit;
}

// The last word after which the new words may be cut, or none. A boundary at the very last word
// needs its punctuation: what follows it has not been heard yet.
std::optional<std::size_t> clause_cut(const std::vector<EventWord>& fresh, const UnitPolicy& policy,
                                      const UnitMemory& memory) {
  const double stretch_start = memory.carry.empty() ? fresh.front().start : memory.carry_start;
  for (std::size_t i = fresh.size(); i-- > 0;) {
    const bool last = i + 1 == fresh.size();
    const bool boundary =
        ends_clause(fresh[i].text) || (!last && (ends_sentence(fresh[i].text) || opens_clause(fresh[i + 1].text) ||
                                                 fresh[i + 1].start - fresh[i].end >= policy.clause_pause_s));
    if (!boundary) continue;
    const bool long_enough =
        memory.carry_words + i + 1 >= policy.clause_min_words || fresh[i].end - stretch_start >= policy.clause_min_s;
    if (long_enough) return i;
  }
  return std::nullopt;
}

}  // namespace

bool ends_sentence(const std::string& text) {
  const std::string_view t = bare_end(text);
  return !t.empty() && (t.back() == '.' || t.back() == '?' || t.back() == '!');
}

std::optional<std::string> next_unit(const UnitEvent& event, const UnitPolicy& policy, UnitMemory& memory) {
  if (!event.timed) {
    // Without timing the text alone decides, and only a final sentence end commits.
    if (!event.is_final || event.text.empty() || !ends_sentence(event.text)) return std::nullopt;
    return with_carry(memory, event.text);
  }
  std::vector<EventWord> fresh;
  double last_end = -1.0;
  for (const auto& w : event.words) {
    // Only words newer than the last commit count; older ones were handled by an earlier unit.
    if (w.end <= memory.committed_end + kHandledMarginS || w.text.empty()) continue;
    fresh.push_back(w);
    last_end = std::max(last_end, w.end);
  }
  if (fresh.empty()) return std::nullopt;
  const std::string text = words_text(fresh, 0, fresh.size());

  if (event.is_final && (ends_sentence(text) || event.audio_clock - last_end >= policy.pause_gap_s)) {
    memory.committed_end = last_end;
    return with_carry(memory, text);
  }
  if (!policy.clauses) return std::nullopt;
  const auto cut = clause_cut(fresh, policy, memory);
  if (!cut) return std::nullopt;
  std::string unit = with_carry(memory, words_text(fresh, 0, *cut + 1));
  memory.committed_end = last_end;
  if (*cut + 1 < fresh.size()) {
    memory.carry = words_text(fresh, *cut + 1, fresh.size());
    memory.carry_start = fresh[*cut + 1].start;
    memory.carry_words = fresh.size() - *cut - 1;
  }
  return unit;
}

}  // namespace localcloud
