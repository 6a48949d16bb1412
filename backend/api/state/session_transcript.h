#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolkaris::api {

// The whole of one session's translation log for export, timed on the session clock (seconds since
// the session started): every spoken line from its source speech's first to last word, every
// translated line from its first sample played to the end of its playback. A line whose times never
// came (a translation whose speech failed) is timed from when it was logged.
//
// Bounded: it keeps the newest CAPACITY lines; past that, the oldest lines go and `dropped()`
// counts them (the text export says so in its first line). About 4 hours of continuous talk fit.
// Thread safety: every member from any thread.
class SessionTranscript {
 public:
  static constexpr std::size_t CAPACITY = 10000;

  // `started_s`: the session's start on the monotonic clock.
  explicit SessionTranscript(double started_s, std::size_t capacity = CAPACITY);

  // A "spoken" or "translated" line logged at `at_s` (monotonic); empty texts are ignored.
  void add(const std::string& type, const std::string& text, double at_s);
  // The times of one played unit (monotonic): its newest translated line with this text that has
  // no times yet, and the spoken line just before it.
  void set_times(const std::string& translation, std::optional<double> source_start_s,
                 std::optional<double> source_end_s, double speech_start_s, double speech_end_s);

  // "[mm:ss] Spoken: ..." and "[mm:ss] Translated: ..." lines in log order.
  [[nodiscard]] std::string to_text() const;
  // SubRip subtitles: one cue per line, ordered by start time, numbered from 1.
  [[nodiscard]] std::string to_srt() const;

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t dropped() const;

 private:
  struct Line {
    std::string type;
    std::string text;
    double logged_s = 0.0;  // session clock
    std::optional<double> start_s;
    std::optional<double> end_s;
    [[nodiscard]] double start() const { return start_s.value_or(logged_s); }
    [[nodiscard]] double end() const;
  };

  const double started_s_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Line> lines_;
  std::size_t dropped_ = 0;
};

// The transcript of the newest session, kept after it ends so it can still be exported.
// Thread safety: every member from any thread.
class LatestTranscript {
 public:
  void set(std::shared_ptr<SessionTranscript> transcript);
  [[nodiscard]] std::shared_ptr<SessionTranscript> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<SessionTranscript> transcript_;
};

// "HH:MM:SS,mmm" of a time on the session clock (negative times count as 0).
std::string srt_time(double seconds);

}  // namespace tolkaris::api
