/*
 * Moves blocks between a pending queue and a history queue, each with a running sample total that
 * must match its contents. append() places a block on the clock, take() removes the oldest, and
 * the caller then hands it to put_back() or sent(). replay() returns the history to pending for a
 * new connection. Clock marks are kept apart from both queues, so captured_at() can answer for
 * audio already gone.
 */
#include "engine/recognition/audio_backlog.h"

#include <algorithm>
#include <cmath>

namespace tolkaris::engine {

AudioBacklog::AudioBacklog(double samples_per_second, std::chrono::seconds limit, std::size_t max_marks)
    : samples_per_second_(std::max(1.0, samples_per_second)),
      limit_(static_cast<std::uint64_t>(samples_per_second_ * static_cast<double>(limit.count()))),
      max_marks_(std::max<std::size_t>(1, max_marks)) {}

std::uint64_t AudioBacklog::to_samples(double s) const {
  return static_cast<std::uint64_t>(std::llround(std::max(0.0, s) * samples_per_second_));
}

std::uint64_t AudioBacklog::append(AudioBlock samples, double captured_s) {
  Block block{std::move(samples), captured_};
  captured_ = block.end();
  marks_.emplace_back(captured_, captured_s);
  if (marks_.size() > max_marks_) marks_.pop_front();
  pending_samples_ += block.samples.size();
  pending_.push_back(std::move(block));
  std::uint64_t dropped = 0;
  // With a limit of 100 samples and blocks of 40, the third makes 120, so the oldest goes and 40
  // is returned.
  while (pending_samples_ > limit_ && pending_.size() > 1) {
    const std::size_t n = pending_.front().samples.size();
    pending_samples_ -= n;
    dropped += n;
    pending_.pop_front();
  }
  return dropped;
}

std::optional<AudioBacklog::Block> AudioBacklog::take() {
  if (pending_.empty()) return std::nullopt;
  Block block = std::move(pending_.front());
  pending_.pop_front();
  pending_samples_ -= block.samples.size();
  return block;
}

// The limit is not applied here; the next append() trims any excess.
void AudioBacklog::put_back(Block block) {
  pending_samples_ += block.samples.size();
  pending_.push_front(std::move(block));
}

void AudioBacklog::sent(Block block) {
  history_samples_ += block.samples.size();
  history_.push_back(std::move(block));
  while (history_samples_ > limit_ && history_.size() > 1) {
    history_samples_ -= history_.front().samples.size();
    history_.pop_front();
  }
}

void AudioBacklog::confirm_through(double audio_s) {
  const std::uint64_t confirmed = to_samples(audio_s);
  // A block that is only partly confirmed stays whole, unless the history is over its limit.
  while (!history_.empty() && (history_.front().end() <= confirmed || history_samples_ > limit_)) {
    history_samples_ -= history_.front().samples.size();
    history_.pop_front();
  }
}

std::uint64_t AudioBacklog::replay() {
  const std::uint64_t next = pending_.empty() ? captured_ : pending_.front().pos;
  // A gap (audio dropped while away) would glue two stretches of speech into one on the new clock.
  if (!history_.empty() && history_.back().end() == next) {
    // Walking backwards while pushing to the front keeps the blocks in clock order.
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      pending_samples_ += it->samples.size();
      pending_.push_front(std::move(*it));
    }
  }
  history_.clear();
  history_samples_ = 0;
  return pending_.empty() ? captured_ : pending_.front().pos;
}

std::optional<double> AudioBacklog::captured_at(double audio_s) const {
  const std::uint64_t pos = to_samples(audio_s);
  const auto one_second = static_cast<std::uint64_t>(samples_per_second_);
  // The second is added to pos because subtracting it from an unsigned mark could wrap.
  if (marks_.empty() || pos + one_second < marks_.front().first) return std::nullopt;
  auto it = std::lower_bound(marks_.begin(), marks_.end(), pos,
                             [](const auto& mark, std::uint64_t p) { return mark.first < p; });
  if (it == marks_.end()) --it;
  // A mark is taken when the block's last sample has been captured.
  return it->second - (static_cast<double>(it->first) - static_cast<double>(pos)) / samples_per_second_;
}

}  // namespace tolkaris::engine
