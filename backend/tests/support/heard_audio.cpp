/*
 * Strips the silent frames from both recordings and compares the samples that remain, so gaps in
 * playback cannot cause a mismatch. sound_difference wants the two equal from start to end;
 * heard_in_order searches for each piece behind the previous one and calls longest_start only to
 * explain a failure. Offsets into the vectors count samples, while the numbers in messages count
 * frames. `channels` must be at least 1, as it is both divisor and loop step.
 */
#include "support/heard_audio.h"

#include <algorithm>
#include <cstddef>

namespace tolkaris::testing {
namespace {

std::size_t frame_count(const std::vector<std::int16_t>& sound, int channels) {
  return sound.size() / static_cast<std::size_t>(channels);
}

// The longest start of `needle` found anywhere in `haystack` at or after `from`, in frames, and where.
std::pair<std::size_t, std::size_t> longest_start(const std::vector<std::int16_t>& haystack, std::size_t from,
                                                  const std::vector<std::int16_t>& needle, int channels) {
  const auto step = static_cast<std::size_t>(channels);
  std::size_t best = 0;
  std::size_t best_at = from;
  // Moves by whole frames, so a match cannot begin in the middle of one, and stops once the whole
  // needle has matched.
  for (std::size_t at = from; at < haystack.size() && best < needle.size(); at += step) {
    const auto [h, n] =
        std::mismatch(haystack.begin() + static_cast<std::ptrdiff_t>(at), haystack.end(), needle.begin(), needle.end());
    // Rounds down to whole frames: with 2 channels, 5 equal samples count as 4, which is 2 frames.
    const auto length = static_cast<std::size_t>(n - needle.begin()) / step * step;
    // Strictly longer, so the earliest of equally long matches is reported.
    if (length > best) {
      best = length;
      best_at = at;
    }
  }
  return {best / step, best_at / step};
}

}  // namespace

std::vector<std::int16_t> sound_of(const std::vector<std::int16_t>& samples, int channels) {
  const auto step = static_cast<std::size_t>(channels);
  std::vector<std::int16_t> sound;
  sound.reserve(samples.size());
  // An incomplete frame at the end is dropped: 5 stereo samples give 2 frames.
  for (std::size_t at = 0; at + step <= samples.size(); at += step) {
    const auto frame = samples.begin() + static_cast<std::ptrdiff_t>(at);
    // One channel that is not zero keeps the whole frame, zeros included, so the channels stay
    // aligned.
    if (std::any_of(frame, frame + channels, [](std::int16_t s) { return s != 0; })) {
      sound.insert(sound.end(), frame, frame + channels);
    }
  }
  return sound;
}

std::string sound_difference(const std::vector<std::int16_t>& heard, const std::vector<std::int16_t>& expected,
                             int channels) {
  const auto got = sound_of(heard, channels);
  const auto want = sound_of(expected, channels);
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) {
    return {};
  }
  // Counted in the stripped sound, not in the recording; 7 equal stereo samples put the difference
  // in frame 3.
  const auto frame = static_cast<std::size_t>(g - got.begin()) / static_cast<std::size_t>(channels);
  return "heard " + std::to_string(frame_count(got, channels)) + " frames of sound, expected " +
         std::to_string(frame_count(want, channels)) + "; they part at frame " + std::to_string(frame) + ": " +
         (g == got.end() ? "end" : std::to_string(*g)) + " instead of " +
         (w == want.end() ? "end" : std::to_string(*w));
}

std::string heard_in_order(const std::vector<std::int16_t>& heard, const std::vector<std::vector<std::int16_t>>& pieces,
                           int channels) {
  const auto sound = sound_of(heard, channels);
  std::size_t from = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto piece = sound_of(pieces[i], channels);
    // A silent piece has nothing to find. Searched for after the sound is used up, it would yield
    // end() and count as missing.
    if (piece.empty()) {
      continue;
    }
    const auto found =
        std::search(sound.begin() + static_cast<std::ptrdiff_t>(from), sound.end(), piece.begin(), piece.end());
    if (found != sound.end()) {
      // The next search starts behind this match, so a piece listed twice must be heard twice.
      from = static_cast<std::size_t>(found - sound.begin()) + piece.size();
      continue;
    }
    std::string why = "piece " + std::to_string(i + 1) + " of " + std::to_string(pieces.size()) +
                      " was not heard whole after the one before it";
    const auto [after, at] = longest_start(sound, from, piece, channels);
    why += "; at most its first " + std::to_string(after) + " of " + std::to_string(frame_count(piece, channels)) +
           " frames follow (from frame " + std::to_string(at) + " of " + std::to_string(frame_count(sound, channels)) +
           " heard)";
    // The search from `from` failed, so a match found here begins before it.
    if (std::search(sound.begin(), sound.end(), piece.begin(), piece.end()) != sound.end()) {
      why += ", though it was heard whole earlier: out of order";
    }
    return why;
  }
  return {};
}

}  // namespace tolkaris::testing
