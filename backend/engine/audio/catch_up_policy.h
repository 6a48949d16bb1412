#pragma once

#include <limits>
#include <optional>

namespace tolkaris::engine {

// How fast speech plays, given how far it is behind the speaker. Past `target_s` behind, the rate
// rises toward a rate that grows with the excess (`gain` per second over the target), at most
// `max_rate`; once behind has fallen to `settle_s` or less it returns to 1. In between it holds, so
// it does not hunt around the target. The rate moves at most `ramp_per_s` per second either way and
// in steps of `step`, so every change is audible as a small one and can be reported; it takes a step
// only once the rate it aims at is a whole step away, so a delay hovering near a boundary does not
// flip it to and fro. A rate is held at least `hold_s` before the next step, and `reverse_hold_s`
// before it slows down again after speeding up, so a delay that swings as units come and go moves
// it seldom. Speeding up again after slowing down waits only `hold_s`: a long unit starting just
// after the rate came down must be met at once, or its whole length plays too slowly.
//
// Plain logic: times are given by the caller (seconds on any steady clock). Not thread-safe.
class CatchUpPolicy {
 public:
  struct Settings {
    double target_s = 3.0;
    double settle_s = 2.0;
    double max_rate = 1.25;  // 1 or less: never faster
    double gain = 0.25;
    double ramp_per_s = 0.5;
    double step = 0.05;
    double hold_s = 0.15;
    double reverse_hold_s = 2.0;
  };

  CatchUpPolicy() : CatchUpPolicy(Settings{}) {}
  explicit CatchUpPolicy(Settings settings);

  // The rate to play at from `now_s` on, `behind_s` being the delay measured now. `ceiling`: the
  // fastest the speech at hand allows now (see PlaybackLag); above it the rate comes down a step
  // each update whatever the holds say, since speech played faster than it arrives runs out.
  double update(double now_s, double behind_s, double ceiling = std::numeric_limits<double>::infinity());

  [[nodiscard]] double rate() const { return rate_; }
  // True from the moment behind passes the target until the rate is back at 1.
  [[nodiscard]] bool catching_up() const { return catching_up_; }
  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  double rate_ = 1.0;
  double exact_ = 1.0;  // the rate before it is rounded to steps
  bool catching_up_ = false;
  std::optional<double> last_s_;
  std::optional<double> changed_s_;  // when the rate last changed
  int changed_dir_ = 0;              // and which way: +1 faster, -1 slower
};

}  // namespace tolkaris::engine
