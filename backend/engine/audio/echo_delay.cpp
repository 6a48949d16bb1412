/*
 * Keeps the recent level history of reference and microphone in two rings that share one write
 * counter, and correlates them to find the echo's lag in hops. add() stores a pair and says when
 * an estimate is due; estimate() then reads the rings without changing them.
 */
#include "engine/audio/echo_delay.h"

#include <algorithm>
#include <cmath>

namespace tolkaris::engine {

EchoDelayEstimator::EchoDelayEstimator(Options options) : options_(options) {
  options_.window_hops = std::max<std::size_t>(options_.window_hops, 8);
  options_.every_hops = std::max<std::size_t>(options_.every_hops, 1);
  // The longest lag reads back window_hops + max_lag_hops entries, so both rings must hold at
  // least that many.
  const std::size_t size = options_.window_hops + options_.max_lag_hops + 1;
  reference_.assign(size, 0.0F);
  microphone_.assign(size, 0.0F);
}

// Counts back from the newest entry, which is 0. `back` must be below written_, or the unsigned
// subtraction wraps.
float EchoDelayEstimator::at(const std::vector<float>& history, std::size_t back) const {
  return history[(written_ - 1 - back) % history.size()];
}

bool EchoDelayEstimator::add(float reference_level, float microphone_level) {
  reference_[written_ % reference_.size()] = reference_level;
  microphone_[written_ % microphone_.size()] = microphone_level;
  ++written_;
  // The counter keeps running while the rings fill, so with the defaults the first estimate is due
  // at hop 801 and then every 100 hops.
  if (++since_estimate_ < options_.every_hops || written_ < reference_.size()) return false;
  since_estimate_ = 0;
  return true;
}

std::optional<EchoDelayEstimator::Estimate> EchoDelayEstimator::estimate() const {
  const std::size_t window = options_.window_hops;
  const std::size_t lags = options_.max_lag_hops;
  if (written_ < window + lags + 1) return std::nullopt;

  std::size_t active = 0;
  for (std::size_t i = 0; i < window + lags; ++i) active += at(reference_, i) > options_.active_level ? 1 : 0;
  if (static_cast<double>(active) < options_.min_active_share * static_cast<double>(window + lags)) {
    return std::nullopt;
  }

  // The microphone's window, mean removed once; the reference's window is shifted per lag.
  std::vector<double> mic(window);
  double mic_mean = 0.0;
  for (std::size_t i = 0; i < window; ++i) mic_mean += mic[i] = at(microphone_, i);
  mic_mean /= static_cast<double>(window);
  double mic_energy = 0.0;
  for (double& m : mic) {
    m -= mic_mean;
    mic_energy += m * m;
  }
  if (mic_energy <= 0.0) return std::nullopt;

  // A flat reference window has no energy to divide by, so its lag keeps -1, the lowest
  // correlation.
  std::vector<double> correlation(lags + 1, -1.0);
  for (std::size_t lag = 0; lag <= lags; ++lag) {
    double mean = 0.0;
    for (std::size_t i = 0; i < window; ++i) mean += at(reference_, i + lag);
    mean /= static_cast<double>(window);
    double cross = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
      const double r = at(reference_, i + lag) - mean;
      cross += r * mic[i];
      energy += r * r;
    }
    if (energy > 0.0) correlation[lag] = cross / std::sqrt(energy * mic_energy);
  }
  const auto best =
      static_cast<std::size_t>(std::max_element(correlation.begin(), correlation.end()) - correlation.begin());
  if (correlation[best] < options_.min_correlation) return std::nullopt;

  double offset = 0.0;
  if (best > 0 && best < lags) {
    // The peak of the parabola through the best lag and its neighbours.
    const double left = correlation[best - 1];
    const double mid = correlation[best];
    const double right = correlation[best + 1];
    const double curve = left - 2.0 * mid + right;
    // With neighbours 0.7 and 0.8 around 0.9, curve is -0.3 and the offset about +0.17, towards
    // the stronger side.
    if (curve < 0.0) offset = std::clamp(0.5 * (left - right) / curve, -0.5, 0.5);
  }
  return Estimate{static_cast<double>(best) + offset, correlation[best]};
}

}  // namespace tolkaris::engine
