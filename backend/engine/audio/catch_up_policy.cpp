#include "engine/audio/catch_up_policy.h"

#include <algorithm>
#include <cmath>

namespace tolkaris::engine {

CatchUpPolicy::CatchUpPolicy(Settings settings) : settings_(settings) {
  settings_.max_rate = std::max(1.0, settings_.max_rate);
  settings_.settle_s = std::min(settings_.settle_s, settings_.target_s);
  settings_.step = settings_.step > 0 ? settings_.step : 0.05;
}

double CatchUpPolicy::update(double now_s, double behind_s, double ceiling) {
  const double dt = last_s_ ? std::max(0.0, now_s - *last_s_) : 0.0;
  last_s_ = now_s;
  if (!std::isfinite(behind_s)) return rate_;

  if (behind_s > settings_.target_s && settings_.max_rate > 1.0) catching_up_ = true;
  if (behind_s <= settings_.settle_s) catching_up_ = false;

  const double top = std::isnan(ceiling) ? settings_.max_rate : std::clamp(ceiling, 1.0, settings_.max_rate);
  double wanted = exact_;
  if (!catching_up_) {
    wanted = 1.0;
  } else if (behind_s > settings_.target_s) {
    wanted = std::min(settings_.max_rate, 1.0 + settings_.gain * (behind_s - settings_.target_s));
    // Once it is catching up, never slower than one step: the pace that brought it behind stays.
    wanted = std::max(wanted, std::min(settings_.max_rate, 1.0 + settings_.step));
  }
  const double room = settings_.ramp_per_s * dt;
  exact_ = std::clamp(wanted, exact_ - room, exact_ + room);
  exact_ = std::clamp(exact_, 1.0, top);
  const bool over_ceiling = rate_ > top + 1e-9;

  // A step at a time, once the aim is a whole step away; never past the cap nor below 1. After a
  // long gap between updates it may take as many steps as the ramp allowed over the gap.
  // The first step of an update waits out the hold; the rest of a long gap's steps follow it.
  const int steps = std::max(1, static_cast<int>(std::floor(room / settings_.step + 1e-9)));
  for (int i = 0; i < steps; ++i) {
    int dir = 0;
    if (exact_ >= rate_ + settings_.step - 1e-9 && rate_ < top - 1e-9) {
      dir = 1;
    } else if (exact_ <= rate_ - settings_.step + 1e-9 && rate_ > 1.0 + 1e-9) {
      dir = -1;
    }
    if (dir == 0) break;
    if (i == 0 && changed_s_ && !over_ceiling) {
      const double since = now_s - *changed_s_;
      const bool slows_after_speeding = dir < 0 && changed_dir_ > 0;
      if (since < (slows_after_speeding ? settings_.reverse_hold_s : settings_.hold_s)) break;
    }
    rate_ = std::clamp(rate_ + dir * settings_.step, 1.0, settings_.max_rate);
    changed_s_ = now_s;
    changed_dir_ = dir;
  }
  if (!catching_up_ && rate_ <= 1.0) exact_ = 1.0;
  return rate_;
}

}  // namespace tolkaris::engine
