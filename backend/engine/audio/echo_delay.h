#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tolkaris::engine {

// Finds how long what the program plays takes to come back into the microphone: the lag at which
// the level envelope of the reference best matches the microphone's, over a sliding window.
//
// Levels arrive one hop at a time (a few milliseconds of both signals over the same span of the
// canceller's clock); every `every_hops` the normalised cross-correlation of the two envelopes is
// computed over the last `window_hops` for lags 0..`max_lag_hops`. An estimate is given only when the
// reference was active in enough of the window and the best lag correlates at least `min_correlation`;
// a quiet loudspeaker or headphones (no echo to find) give none.
// Thread safety: one thread.
class EchoDelayEstimator {
 public:
  struct Options {
    std::size_t window_hops = 600;
    std::size_t max_lag_hops = 200;
    std::size_t every_hops = 100;
    double min_correlation = 0.6;
    // A hop counts as active when the reference's level is above this (RMS, 16-bit scale).
    float active_level = 30.0F;
    // The share of the window's hops that must be active for an estimate.
    double min_active_share = 0.15;
  };

  struct Estimate {
    double delay_hops = 0.0;  // interpolated between hops
    double correlation = 0.0;
  };

  explicit EchoDelayEstimator(Options options);

  // One hop's levels; true when an estimate is due now (see estimate()).
  bool add(float reference_level, float microphone_level);
  // The estimate over the current window; none when the window does not show the echo clearly.
  [[nodiscard]] std::optional<Estimate> estimate() const;

  [[nodiscard]] const Options& options() const { return options_; }

 private:
  [[nodiscard]] float at(const std::vector<float>& history, std::size_t back) const;

  Options options_;
  std::vector<float> reference_;
  std::vector<float> microphone_;
  std::size_t written_ = 0;
  std::size_t since_estimate_ = 0;
};

}  // namespace tolkaris::engine
