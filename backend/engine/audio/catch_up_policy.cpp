#include "engine/audio/catch_up_policy.h"

#include <algorithm>
#include <cmath>

namespace tolkaris::engine {

CatchUpPolicy::CatchUpPolicy(Settings settings) : settings_(settings) {
  settings_.max_rate = std::max(1.0, settings_.max_rate);
  settings_.settle_s = std::min(settings_.settle_s, settings_.target_s);
  settings_.step = settings_.step > 0 ? settings_.step : 0.05;
}

double CatchUpPolicy::update(double now_s, double behind_s) {
  const double dt = last_s_ ? std::max(0.0, now_s - *last_s_) : 0.0;
  last_s_ = now_s;
  if (!std::isfinite(behind_s)) return rate_;

  if (behind_s > settings_.target_s && settings_.max_rate > 1.0) catching_up_ = true;
  if (behind_s <= settings_.settle_s) catching_up_ = false;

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
  exact_ = std::clamp(exact_, 1.0, settings_.max_rate);

  // A step at a time, once the aim is a whole step away; never past the cap nor below 1. After a
  // long gap between updates it may take as many steps as the ramp allowed over the gap.
  const int steps = std::max(1, static_cast<int>(std::floor(room / settings_.step + 1e-9)));
  for (int i = 0; i < steps; ++i) {
    if (exact_ >= rate_ + settings_.step - 1e-9) {
      rate_ = std::min(settings_.max_rate, rate_ + settings_.step);
    } else if (exact_ <= rate_ - settings_.step + 1e-9) {
      rate_ = std::max(1.0, rate_ - settings_.step);
    } else {
      break;
    }
  }
  if (!catching_up_ && rate_ <= 1.0) exact_ = 1.0;
  return rate_;
}

}  // namespace tolkaris::engine
