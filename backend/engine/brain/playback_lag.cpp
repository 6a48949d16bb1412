/*
 * Turns reported playback state into one delay figure and a rate. unit_started() opens a unit,
 * set_progress() and pace() follow it block by block, and unit_ended() closes it and teaches its
 * length to the ratio used for later estimates. The delay is worked out on demand in
 * behind_locked(), whose callers must already hold mutex_.
 */
#include "engine/brain/playback_lag.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/support/console.h"

namespace tolkaris::engine {

PlaybackLag::PlaybackLag(CatchUpPolicy::Settings settings) : policy_(settings) {}

void PlaybackLag::configure(CatchUpPolicy::Settings settings) {
  std::lock_guard lock(mutex_);
  policy_ = CatchUpPolicy(settings);
}

void PlaybackLag::set_waiting(std::vector<Waiting> units) {
  std::lock_guard lock(mutex_);
  waiting_ = std::move(units);
}

// Takes no lock itself: mutex_ is not recursive and the overload called here locks it. The length
// stays 0, so this unit adds nothing to the wait of speech behind it.
void PlaybackLag::set_waiting(std::optional<double> source_end_s) {
  std::vector<Waiting> units;
  if (source_end_s) units.push_back({*source_end_s, 0.0});
  set_waiting(std::move(units));
}

void PlaybackLag::set_hearing(std::optional<double> heard_at_s) {
  std::lock_guard lock(mutex_);
  hearing_at_ = heard_at_s;
}

void PlaybackLag::unit_started(double now_s, std::optional<double> source_end_s, double source_s) {
  std::lock_guard lock(mutex_);
  playing_ = true;
  started_delay_ = source_end_s ? std::max(0.0, now_s - *source_end_s) : 0.0;
  source_s_ = std::max(0.0, source_s);
  read_s_ = unread_s_ = 0.0;
  short_of_speech_ = false;
  complete_ = false;
}

void PlaybackLag::set_progress(double read_s, double unread_s, bool complete) {
  std::lock_guard lock(mutex_);
  read_s_ = std::max(0.0, read_s);
  unread_s_ = std::max(0.0, unread_s);
  complete_ = complete;
}

void PlaybackLag::unit_ended(double speech_s) {
  std::lock_guard lock(mutex_);
  // Only whole units of some length teach the ratio; a short one is mostly its margins.
  constexpr double kLearnFromS = 1.0;
  if (playing_ && speech_s > 0.0 && source_s_ >= kLearnFromS) {
    // The clamp limits what one odd unit can do: 9 s of speech from a 2 s source counts as 3.0,
    // not 4.5, and moves a ratio of 1.2 to 0.7 * 1.2 + 0.3 * 3.0 = 1.74.
    const double ratio = std::clamp(speech_s / source_s_, 0.5, 3.0);
    speech_per_source_ = 0.7 * speech_per_source_ + 0.3 * ratio;
  }
  playing_ = false;
  source_s_ = read_s_ = unread_s_ = 0.0;
  complete_ = false;
}

double PlaybackLag::speech_per_source() const {
  std::lock_guard lock(mutex_);
  return speech_per_source_;
}

double PlaybackLag::rest_locked() const {
  if (complete_ || source_s_ <= 0.0) return unread_s_;
  // With a 10 s source, a ratio of 1.2, 3 s read and 2 s unread, 9 s are left. Once reading passes
  // the 12 s estimate, the unread speech alone counts.
  return std::max(unread_s_, speech_per_source_ * source_s_ - read_s_);
}

double PlaybackLag::behind_locked(double now_s) const {
  const bool hearing = hearing_at_ && now_s - *hearing_at_ <= HEARING_FRESH_S;
  if (waiting_.empty() && !hearing) return playing_ ? started_delay_ : 0.0;
  const double rate = std::max(1.0, policy_.rate());
  double ahead = playing_ ? rest_locked() : 0.0;  // speech at normal speed before the next unit's turn
  double worst = playing_ && waiting_.empty() ? started_delay_ : 0.0;
  for (const auto& unit : waiting_) {
    // With 6 s left to play at rate 1.2, a unit whose source ended 2 s ago is heading for 2 + 6 /
    // 1.2 = 7 s. Its own speech then joins what later units wait for.
    worst = std::max(worst, now_s - unit.source_end_s + ahead / rate);
    ahead += speech_per_source_ * std::max(0.0, unit.source_s);
  }
  // Speech heard with nothing to wait for is not behind anything yet.
  if (hearing && ahead > 0.0) worst = std::max(worst, std::max(0.0, now_s - *hearing_at_) + ahead / rate);
  return worst;
}

double PlaybackLag::pace(double now_s) {
  double before = 0.0;
  double after = 0.0;
  double behind = 0.0;
  {
    std::lock_guard lock(mutex_);
    before = policy_.rate();
    behind = behind_locked(now_s);
    // Between the two thresholds the flag keeps its value: 0.3 s in hand neither starts nor ends a
    // shortage, so the rate does not flip from block to block.
    if (!playing_ || complete_ || unread_s_ >= ENOUGH_SPEECH_S) {
      short_of_speech_ = false;
    } else if (unread_s_ < SHORT_OF_SPEECH_S) {
      short_of_speech_ = true;
    }
    after = policy_.update(now_s, behind, short_of_speech_ ? 1.0 : policy_.settings().max_rate);
    if (std::fabs(after - before) > 1e-9) ++rate_changes_;
  }
  // Printed from local copies with the lock released, so console output does not hold up other
  // threads.
  if (std::fabs(after - before) > 1e-9) {
    char rate[16];
    std::snprintf(rate, sizeof rate, "%.2f", after);
    safe_print("BRAIN PLAYBACK RATE ->", std::string("rate=") + rate,
               "behind_ms=" + std::to_string(std::lround(behind * 1000.0)));
  }
  return after;
}

bool PlaybackLag::trimming() const {
  std::lock_guard lock(mutex_);
  return policy_.catching_up() || !waiting_.empty();
}

PlaybackLag::Reading PlaybackLag::read(double now_s) const {
  std::lock_guard lock(mutex_);
  const bool idle = !playing_ && waiting_.empty();
  return {behind_locked(now_s), idle ? 1.0 : policy_.rate()};
}

long PlaybackLag::rate_changes() const {
  std::lock_guard lock(mutex_);
  return rate_changes_;
}

}  // namespace tolkaris::engine
