/*
 * Remembers the texts being spoken and tests heard text against them by edit distance. started()
 * adds an entry, ended() stamps it by handle, and echo_of() drops stale entries before scoring the
 * rest. An entry without an end time is never dropped, so each started() needs its ended().
 */
#include "engine/brain/self_speech.h"

#include <algorithm>
#include <vector>

namespace tolkaris::engine {
namespace {

// Edit distance of `needle` to its closest stretch of `hay` (free start and end in `hay`), or to
// the whole of `hay` when `whole`.
std::size_t distance(const std::string& needle, const std::string& hay, bool whole) {
  // A single row of the edit table is kept and overwritten for each needle byte. Zeros in the
  // first row let a match begin anywhere in `hay` at no cost; counting up from 0 charges for text
  // skipped at the start.
  std::vector<std::size_t> row(hay.size() + 1);
  for (std::size_t j = 0; j <= hay.size(); ++j) row[j] = whole ? j : 0;
  for (std::size_t i = 1; i <= needle.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hay.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (needle[i - 1] == hay[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return whole ? row[hay.size()] : *std::min_element(row.begin(), row.end());
}

}  // namespace

std::string SelfSpeech::letters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of multi-byte UTF-8 characters pass unchanged, so one differing character may cost
    // more than one edit.
    if (c >= 0x80) {
      out.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    }
  }
  return out;
}

double SelfSpeech::similarity(std::string_view heard, std::string_view spoken) {
  const std::string h = letters(heard);
  const std::string s = letters(spoken);
  if (h.empty() || s.empty()) return 0.0;
  const bool whole = h.size() < SHORT_LETTERS;
  const std::size_t d = distance(h, s, whole);
  // A short text is measured against the longer of the two: "yes" against "yesterday" takes 6
  // edits over 9 letters and scores 0.33. A 12-letter text with 3 edits scores exactly 0.75 and
  // still matches.
  const double span = static_cast<double>(whole ? std::max(h.size(), s.size()) : h.size());
  return std::max(0.0, 1.0 - static_cast<double>(d) / span);
}

std::uint64_t SelfSpeech::started(const std::string& translation) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{next_handle_, translation, std::nullopt});
  return next_handle_++;
}

void SelfSpeech::ended(std::uint64_t handle, double at_s) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.handle == handle) entry.ended_s = at_s;
  }
}

std::optional<SelfSpeech::Match> SelfSpeech::echo_of(std::string_view heard, double now_s) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.ended_s && *e.ended_s + WINDOW_S < now_s; });
  std::optional<Match> best;
  for (const auto& entry : entries_) {
    const double score = similarity(heard, entry.translation);
    // On equal scores the older entry stays.
    if (score >= THRESHOLD && (!best || score > best->similarity)) best = Match{entry.translation, score};
  }
  return best;
}

}  // namespace tolkaris::engine
