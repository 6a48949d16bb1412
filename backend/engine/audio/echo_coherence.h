#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace tolkaris::engine {

// Tells whether what the microphone hears is the program's own speech coming back: how much of the
// microphone's recent sound is explained, frequency by frequency, by what was played a little
// earlier. Echo alone passes through the room as a linear filter, so it stays coherent with the
// reference at every frequency it carries, whatever the room does to its level and colour; a voice
// talking over it is unrelated to the reference and takes the coherence down in every band it fills.
//
// Both signals arrive sample by sample on one clock and are taken down to about 8 kHz. Every
// `step_s` the last `window_s` of the microphone is compared with the reference: first the lag at
// which they match best (the phase-transform cross-correlation, over 0..`max_delay_s`, plus a little
// below zero for a reference stamped late), then, at that lag, the coherence over short frames. The
// lag is found afresh every other verdict, so an echo path that moves (an output that ran dry and
// restarted some milliseconds off, a delay that drifts) is followed within a fraction of a second.
// Thread safety: one thread.
class EchoCoherence {
 public:
  struct Options {
    int sample_rate = 48000;  // of the samples given to add()
    double max_delay_s = 1.0;
    double window_s = 0.4;
    double step_s = 0.1;
    // Below this level (RMS, 16-bit scale) of the reference over the window there is no verdict.
    float active_level = 30.0F;
  };

  struct Verdict {
    bool valid = false;      // the reference played over the window
    double coherence = 0.0;  // 0..1: how much of the microphone the reference explains
    double delay_s = 0.0;    // the lag it was measured at
    // Of the microphone over the window (RMS, 16-bit scale): the level three quarters of its
    // frames stay under, so a word said across part of the window barely moves it.
    double mic_level = 0.0;
    double reference_level = 0.0;  // of the reference at the lag, alike
  };

  explicit EchoCoherence(Options options);
  ~EchoCoherence();
  EchoCoherence(const EchoCoherence&) = delete;
  EchoCoherence& operator=(const EchoCoherence&) = delete;

  // One sample of each; true when a new verdict is ready (see verdict()).
  bool add(float reference, float microphone);
  [[nodiscard]] const Verdict& verdict() const { return verdict_; }
  // The window a verdict covers: its length, and how long before the newest sample it ends.
  [[nodiscard]] double window_s() const { return static_cast<double>(window_) / rate_; }
  [[nodiscard]] double ends_before_s() const { return static_cast<double>(ahead_) / rate_; }

 private:
  void judge();
  template <typename RefAt, typename MicAt>
  std::size_t search_lag(const RefAt& ref_at, const MicAt& mic_at, std::size_t span);

  Options options_;
  std::size_t factor_ = 1;  // input samples per decimated sample
  double rate_ = 8000.0;    // decimated rate
  std::size_t window_ = 0;  // decimated samples judged each step
  std::size_t step_ = 0;
  std::size_t lags_ = 0;   // the longest delay looked for, in decimated samples
  std::size_t ahead_ = 0;  // how far below zero the lag may go
  std::size_t size_ = 0;   // transform size of the lag search (at half the rate), a power of two
  std::size_t ring_ = 0;   // history kept, a power of two

  double sum_reference_ = 0.0;
  double sum_microphone_ = 0.0;
  std::size_t summed_ = 0;
  std::vector<float> reference_;
  std::vector<float> microphone_;
  std::size_t written_ = 0;
  std::size_t since_step_ = 0;

  std::vector<std::complex<double>> mic_spectrum_;
  std::vector<std::complex<double>> ref_spectrum_;
  struct Transform;
  std::unique_ptr<Transform> transform_;
  std::vector<std::complex<double>> frame_mic_;
  std::unique_ptr<Transform> frame_transform_;
  std::vector<double> hann_;
  std::vector<std::complex<double>> cross_;
  std::vector<double> mic_power_;
  std::vector<double> ref_power_;
  std::vector<double> frame_levels_;  // per frame of the window
  std::vector<double> ref_levels_;
  std::optional<std::size_t> best_;  // the lag in use, as an offset into the reference's span
  std::size_t searches_ = 0;
  Verdict verdict_;
};

}  // namespace tolkaris::engine
