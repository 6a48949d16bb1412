/*
 * Keeps a bounded log of spoken and translated lines and renders it as plain text or SubRip
 * subtitles. A line enters with the time it was logged; set_times() can later give it the measured
 * speech times, so it has to run after the add() of the translation it names. Monotonic times are
 * turned into session times as they enter, and the exports work on those alone. LatestTranscript
 * shares ownership, so a reader keeps its transcript alive even when a newer one is set.
 */
#include "api/state/session_transcript.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

namespace tolkaris::api {
namespace {

// A line without played times shows as long as it takes to read: 15 characters a second, 1-7 s.
double reading_time(const std::string& text) { return std::clamp(static_cast<double>(text.size()) / 15.0, 1.0, 7.0); }

// Minutes are not wrapped into hours: 3725 s gives "62:05". NaN, infinite and negative times
// become 0 before the cast, which is undefined for values an integer cannot hold.
std::string clock_mmss(double seconds) {
  const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

std::string srt_time(double seconds) {
  // Rounding to whole milliseconds before splitting lets a carry reach the larger units: 59.9996 s
  // becomes 60000 ms and prints "00:01:00,000", never a seconds field of 60.
  const long long ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000.0) : 0;
  char text[40];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return text;
}

double SessionTranscript::Line::end() const {
  const double from = start();
  // Without an end time the cue lasts its reading time: a 30-byte text starting at 10 s ends at 12
  // s.
  const double until = end_s.value_or(from + reading_time(text));
  // A cue needs a visible length even when its speech was cut short.
  return std::max(until, from + 0.2);
}

// At least two lines are kept, so a spoken line and the translation after it can be held together,
// as set_times() needs to time both.
SessionTranscript::SessionTranscript(double started_s, std::size_t capacity)
    : started_s_(started_s), capacity_(std::max<std::size_t>(capacity, 2)) {}

void SessionTranscript::add(const std::string& type, const std::string& text, double at_s) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  lines_.push_back(Line{type, text, at_s - started_s_, std::nullopt, std::nullopt});
  while (lines_.size() > capacity_) {
    lines_.pop_front();
    ++dropped_;
  }
}

void SessionTranscript::set_times(const std::string& translation, std::optional<double> source_start_s,
                                  std::optional<double> source_end_s, double speech_start_s, double speech_end_s) {
  std::lock_guard lock(mutex_);
  // Searches from the newest line and skips lines already timed, so of two untimed lines with the
  // same text the later one is timed first and the next call reaches the earlier one. Without a
  // match nothing changes.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->type != "translated" || it->text != translation || it->start_s) continue;
    it->start_s = speech_start_s - started_s_;
    it->end_s = speech_end_s - started_s_;
    // In reverse order the next element is the line logged just before. It may be another
    // translation or not exist, hence the checks; if either source time is missing, the spoken
    // line is left as it was.
    const auto spoken = std::next(it);
    if (spoken != lines_.rend() && spoken->type == "spoken" && source_start_s && source_end_s) {
      spoken->start_s = *source_start_s - started_s_;
      spoken->end_s = *source_end_s - started_s_;
    }
    return;
  }
}

std::string SessionTranscript::to_text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  if (dropped_ > 0) out += "(" + std::to_string(dropped_) + " earlier lines were not kept)\n";
  for (const Line& line : lines_) {
    out += "[" + clock_mmss(line.start()) + "] " + (line.type == "spoken" ? "Spoken: " : "Translated: ") + line.text +
           "\n";
  }
  return out;
}

std::string SessionTranscript::to_srt() const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> order(lines_.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indexes so that lines_ stays in log order, which set_times() relies on. Measured starts
  // can differ from log order; lines with equal starts keep it.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lines_[a].start() < lines_[b].start(); });
  std::string out;
  std::size_t number = 0;
  for (const std::size_t i : order) {
    const Line& line = lines_[i];
    std::string text = line.text;
    // A blank line would end the cue early; the texts are single lines anyway.
    std::replace(text.begin(), text.end(), '\n', ' ');
    out += std::to_string(++number) + "\n" + srt_time(line.start()) + " --> " + srt_time(line.end()) + "\n" + text +
           "\n\n";
  }
  return out;
}

std::size_t SessionTranscript::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::size_t SessionTranscript::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LatestTranscript::set(std::shared_ptr<SessionTranscript> transcript) {
  std::lock_guard lock(mutex_);
  transcript_ = std::move(transcript);
}

std::shared_ptr<SessionTranscript> LatestTranscript::get() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

}  // namespace tolkaris::api
