#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "engine/audio/mic_stream.h"

namespace tolkaris::engine {

// The captured audio on its way to recognition, on one continuous audio clock counted in samples
// (interleaved, so a second is rate x channels of them).
//
// Pending blocks wait for a connection; blocks sent on the current connection stay in the history
// until recognition has finalised them, so that a new connection can hear them again. Clock marks
// map a position on the audio clock back to when it was captured.
//
// Bounds: pending audio and history each hold at most `limit` of audio; when either is full its
// oldest blocks go (append() says how much pending audio it dropped). At most `max_marks` clock
// marks are kept, the oldest going first.
//
// Plain data: not thread-safe; the owner serialises every call.
class AudioBacklog {
 public:
  // One block and where it starts on the audio clock.
  struct Block {
    AudioBlock samples;
    std::uint64_t pos = 0;
    [[nodiscard]] std::uint64_t end() const { return pos + samples.size(); }
  };

  static constexpr std::size_t DEFAULT_MARKS = 30000;  // one per 20 ms block: ten minutes

  AudioBacklog(double samples_per_second, std::chrono::seconds limit, std::size_t max_marks = DEFAULT_MARKS);

  // Queues a block whose last sample was captured at `captured_s` (monotonic seconds). Returns the
  // samples of pending audio dropped to stay within the limit (the newest block always stays).
  std::uint64_t append(AudioBlock samples, double captured_s);

  // The oldest pending block, taken out; put_back() returns one that could not be delivered, and
  // sent() keeps one that was delivered in the history.
  std::optional<Block> take();
  void put_back(Block block);
  void sent(Block block);

  // Recognition has finalised the audio up to `audio_s`: the history before it goes, and the
  // oldest beyond the limit.
  void confirm_through(double audio_s);

  // For a new connection: the history goes back in front of the pending audio when nothing was lost
  // between them, and is forgotten either way. Returns where the new connection starts on the clock.
  std::uint64_t replay();

  // When the audio at `audio_s` was captured; none before the oldest mark (by more than a second)
  // or with no marks at all. Past the newest mark it is extrapolated from that one.
  [[nodiscard]] std::optional<double> captured_at(double audio_s) const;

  [[nodiscard]] double seconds(std::uint64_t samples) const {
    return static_cast<double>(samples) / samples_per_second_;
  }
  [[nodiscard]] std::uint64_t pending_samples() const { return pending_samples_; }
  [[nodiscard]] std::uint64_t history_samples() const { return history_samples_; }
  [[nodiscard]] std::uint64_t captured_samples() const { return captured_; }
  [[nodiscard]] bool has_pending() const { return !pending_.empty(); }

 private:
  [[nodiscard]] std::uint64_t to_samples(double s) const;

  double samples_per_second_;
  std::uint64_t limit_;
  std::size_t max_marks_;
  std::deque<Block> pending_;
  std::uint64_t pending_samples_ = 0;
  std::deque<Block> history_;
  std::uint64_t history_samples_ = 0;
  std::uint64_t captured_ = 0;
  std::deque<std::pair<std::uint64_t, double>> marks_;  // (block end, captured at)
};

}  // namespace tolkaris::engine
