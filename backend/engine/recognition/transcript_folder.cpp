/*
 * Turns recognition messages into snapshots of accepted final words followed by the current
 * interim guess. fold() converts the words, shifts them onto the continuous clock and keeps those
 * ending after the last accepted final. A final result appends its words and moves that mark
 * forward, while an interim one just replaces the previous guess. Since each result is judged
 * against the state left by earlier ones, messages have to be folded in order.
 * forget_final_through() trims the stored finals but leaves the mark alone, so trimmed words
 * cannot come back as new.
 */
#include "engine/recognition/transcript_folder.h"

#include <algorithm>
#include <cctype>

#include "engine/support/text.h"

namespace tolkaris::engine {

using nlohmann::json;

namespace {

constexpr double kNewWordMarginS = 0.01;
constexpr std::size_t kRecentKeysKept = 20;
constexpr std::size_t kRecentKeysCompared = 8;

// A word time: JSON numbers only; missing, null and zero take the fallback.
enum class TimeKind { value, fallback, invalid };
// Where the time is missing, null or not a number, `out` stays untouched, so the returned kind has
// to be checked before using it.
TimeKind read_time(const json& entry, const char* key, double& out) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return TimeKind::fallback;
  if (!it->is_number()) return TimeKind::invalid;
  out = it->get<double>();
  return out == 0.0 ? TimeKind::fallback : TimeKind::value;
}

}  // namespace

std::vector<WordToken> TranscriptFolder::convert_words(const json& words, bool is_final) {
  std::vector<WordToken> out;
  if (!words.is_array()) return out;
  for (const auto& entry : words) {
    if (!entry.is_object()) continue;
    std::string text;
    // An empty or non-string "punctuated_word" falls back to "word", but one that becomes empty
    // only after cleaning drops the entry.
    if (const auto pw = entry.find("punctuated_word");
        pw != entry.end() && pw->is_string() && !pw->get<std::string>().empty()) {
      text = pw->get<std::string>();
    } else if (const auto w = entry.find("word"); w != entry.end() && w->is_string()) {
      text = w->get<std::string>();
    }
    text = clean_transcript_word(text);
    if (text.empty()) continue;
    double start = 0.0;
    double end = 0.0;
    const TimeKind sk = read_time(entry, "start", start);
    const TimeKind ek = read_time(entry, "end", end);
    if (sk == TimeKind::invalid || ek == TimeKind::invalid) continue;
    // Guarantees end >= start: start 1.5 with no end, or with end 1.2, gives 1.5 to 1.5.
    if (sk == TimeKind::fallback) start = 0.0;
    if (ek == TimeKind::fallback) end = start;
    end = std::max(end, start);
    out.push_back(WordToken{std::move(text), start, end, is_final});
  }
  return out;
}

void TranscriptFolder::forget_final_through(double audio_s, std::size_t keep_newest) {
  const double limit = audio_s + kNewWordMarginS;
  const auto handled = static_cast<std::size_t>(
      std::count_if(final_words_.begin(), final_words_.end(), [&](const WordTokenPtr& w) { return w->end <= limit; }));
  if (handled <= keep_newest) return;
  std::size_t to_drop = handled - keep_newest;
  std::size_t kept = 0;
  for (auto& w : final_words_) {
    // Drops from the front of the list: with five handled words and `keep_newest` 2, the first
    // three go. The rest slide forward in order, and snapshots already handed out keep their own
    // references.
    if (to_drop > 0 && w->end <= limit) {
      --to_drop;
      continue;
    }
    final_words_[kept++] = std::move(w);
  }
  final_words_.resize(kept);
}

std::optional<TranscriptSnapshot> TranscriptFolder::fold(const json& message, double time_offset_s) {
  if (!message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "Results") return std::nullopt;
  json alternative = json::object();
  if (const auto channel = message.find("channel"); channel != message.end() && channel->is_object()) {
    if (const auto alts = channel->find("alternatives");
        alts != channel->end() && alts->is_array() && !alts->empty() && alts->front().is_object()) {
      alternative = alts->front();
    }
  }
  const auto words = alternative.find("words");
  // Returning before any member is touched means a result without words leaves the interim words
  // standing.
  if (words == alternative.end() || !words->is_array() || words->empty()) return std::nullopt;
  const auto final_it = message.find("is_final");
  const bool is_final = final_it != message.end() && ((final_it->is_boolean() && final_it->get<bool>()) ||
                                                      (final_it->is_number() && final_it->get<double>() != 0.0));
  std::vector<WordToken> tokens = convert_words(*words, is_final);
  if (tokens.empty()) return std::nullopt;
  // The shift must precede the comparison below, because `final_audio_end_` is on the continuous
  // clock: with offset 30, a word ending at 1.2 counts as 31.2.
  if (time_offset_s != 0.0) {
    for (auto& t : tokens) {
      t.start += time_offset_s;
      t.end += time_offset_s;
    }
  }

  const double threshold = final_audio_end_ + kNewWordMarginS;
  std::vector<WordToken> fresh;
  for (auto& t : tokens) {
    // Only the end decides. With the last final at 4.00, a word from 3.90 to 4.30 is new and one
    // ending at 4.005 is old.
    if (t.end > threshold) fresh.push_back(std::move(t));
  }
  if (is_final) {
    const std::string key = ascii_lower(normalize_text(std::string_view(words_to_text(fresh))));
    // With 12 stored keys the search starts at index 4. Keys hold no times, so the same words at a
    // later time still count as a repeat.
    const auto compared_from = recent_final_keys_.size() > kRecentKeysCompared
                                   ? recent_final_keys_.end() - static_cast<std::ptrdiff_t>(kRecentKeysCompared)
                                   : recent_final_keys_.begin();
    const bool repeat = std::find(compared_from, recent_final_keys_.end(), key) != recent_final_keys_.end();
    if (!fresh.empty() && !key.empty() && !repeat) {
      for (auto& t : fresh) {
        // The end is read before the token is moved away, and max keeps the mark from going back
        // when words are not ordered by end.
        final_audio_end_ = std::max(final_audio_end_, t.end);
        final_words_.push_back(std::make_shared<const WordToken>(std::move(t)));
      }
      recent_final_keys_.push_back(key);
      while (recent_final_keys_.size() > kRecentKeysKept) recent_final_keys_.pop_front();
    }
    // Even a repeated final, which adds nothing, ends the current interim guess.
    interim_words_.clear();
  } else {
    interim_words_.clear();
    for (auto& t : fresh) interim_words_.push_back(std::make_shared<const WordToken>(std::move(t)));
  }
  TranscriptSnapshot snapshot;
  snapshot.reserve(final_words_.size() + interim_words_.size());
  snapshot.insert(snapshot.end(), final_words_.begin(), final_words_.end());
  snapshot.insert(snapshot.end(), interim_words_.begin(), interim_words_.end());
  if (snapshot.empty()) return std::nullopt;
  return snapshot;
}

}  // namespace tolkaris::engine
