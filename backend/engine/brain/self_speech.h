#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolkaris::engine {

// What the program itself said lately, so that a transcript of its own speech coming back through
// the microphone is not translated again. Each played unit is remembered by its translation, the
// only text the program speaks, from the moment it starts playing until WINDOW_S after it ended.
// The source text is not remembered: a speaker who repeats their own phrase soon after its
// translation played is saying it again, and must be translated again.
//
// A heard text is the echo of a spoken one when, with case, punctuation and the spaces between words
// left out, it can be found inside the spoken text with at most 1 - THRESHOLD of its letters
// changed; a heard text shorter than SHORT_LETTERS must match the whole spoken text that closely,
// so a short word of the user's is not taken for a piece of a long sentence.
// Thread safety: every member may be called from any thread.
class SelfSpeech {
 public:
  static constexpr double WINDOW_S = 10.0;
  static constexpr double THRESHOLD = 0.75;
  static constexpr std::size_t SHORT_LETTERS = 12;

  struct Match {
    std::string spoken;  // the remembered text it matched
    double similarity = 0.0;
  };

  // A unit started playing; the handle goes to ended().
  std::uint64_t started(const std::string& translation);
  // The unit ended playing at `at_s` (monotonic seconds).
  void ended(std::uint64_t handle, double at_s);

  // The remembered text `heard` repeats, if any, as of `now_s`.
  [[nodiscard]] std::optional<Match> echo_of(std::string_view heard, double now_s);

  // 0..1: how closely `heard` repeats (a piece of) `spoken`, as described above.
  [[nodiscard]] static double similarity(std::string_view heard, std::string_view spoken);
  // Lower-cased letters and digits only (ASCII case folded; other UTF-8 characters kept as they are).
  [[nodiscard]] static std::string letters(std::string_view text);

 private:
  struct Entry {
    std::uint64_t handle = 0;
    std::string translation;
    std::optional<double> ended_s;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t next_handle_ = 1;
};

}  // namespace tolkaris::engine
