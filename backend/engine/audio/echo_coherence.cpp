#include "engine/audio/echo_coherence.h"

#include <kiss_fft.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numbers>

namespace tolkaris::engine {
namespace {

constexpr double kCoherenceRate = 8000.0;
// Speech below and above this band carries little of the echo and much of the room's hum and hiss.
constexpr double kCoherenceLowHz = 250.0;
constexpr double kCoherenceHighHz = 3600.0;
// Frames of 32 ms: short enough for a few dozen per window, long enough for a room's early echo.
constexpr std::size_t kCoherenceFrame = 256;
// Frames with the reference playing needed for a verdict: with fewer, unrelated signals measure
// coherent by chance.
constexpr std::size_t kCoherenceMinFrames = 10;
// A reference stamped a little later than it was heard still finds its echo.
constexpr double kCoherenceAheadS = 0.04;

// Two real signals go through one complex transform, the microphone as the real part and the
// reference as the imaginary part; bin k of each comes back from bins k and n - k.
struct BinPair {
  std::complex<double> mic;
  std::complex<double> ref;
};
BinPair split_bins(const std::vector<std::complex<double>>& spectrum, std::size_t k) {
  const std::complex<double> z = spectrum[k];
  const std::complex<double> mirrored = std::conj(spectrum[spectrum.size() - k]);
  return {0.5 * (z + mirrored), std::complex<double>(0.0, -0.5) * (z - mirrored)};
}

}  // namespace

// A forward transform of one size, in place on the judge's double-precision buffers (the library
// works in single precision, plenty for a coherence).
struct EchoCoherence::Transform {
  explicit Transform(std::size_t n) : config(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), in(n), out(n) {
    if (config == nullptr) throw std::bad_alloc();
  }
  ~Transform() { kiss_fft_free(config); }
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  void run(std::vector<std::complex<double>>& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      in[i].r = static_cast<float>(data[i].real());
      in[i].i = static_cast<float>(data[i].imag());
    }
    kiss_fft(config, in.data(), out.data());
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = {out[i].r, out[i].i};
  }

  kiss_fft_cfg config;
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
};

EchoCoherence::~EchoCoherence() = default;

EchoCoherence::EchoCoherence(Options options) : options_(options) {
  options_.sample_rate = std::max(options_.sample_rate, 1000);
  factor_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(options_.sample_rate / kCoherenceRate)));
  rate_ = static_cast<double>(options_.sample_rate) / static_cast<double>(factor_);
  window_ = std::max(kCoherenceFrame, static_cast<std::size_t>(options_.window_s * rate_));
  step_ = std::max<std::size_t>(1, static_cast<std::size_t>(options_.step_s * rate_));
  lags_ = static_cast<std::size_t>(std::ceil(std::max(options_.max_delay_s, 0.01) * rate_));
  ahead_ = static_cast<std::size_t>(kCoherenceAheadS * rate_);
  size_ = std::bit_ceil((window_ + lags_ + ahead_ + 1) / 2);
  ring_ = std::bit_ceil(window_ + lags_ + ahead_ + 1);
  reference_.assign(ring_, 0.0F);
  microphone_.assign(ring_, 0.0F);
  mic_spectrum_.resize(size_);
  ref_spectrum_.resize(size_);
  transform_ = std::make_unique<Transform>(size_);
  frame_mic_.resize(kCoherenceFrame);
  frame_transform_ = std::make_unique<Transform>(kCoherenceFrame);
  hann_.resize(kCoherenceFrame);
  for (std::size_t i = 0; i < kCoherenceFrame; ++i) {
    hann_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kCoherenceFrame);
  }
}

bool EchoCoherence::add(float reference, float microphone) {
  // A plain average per decimated sample: what it lets alias through, both sides carry alike.
  sum_reference_ += reference;
  sum_microphone_ += microphone;
  if (++summed_ < factor_) return false;
  const double n = static_cast<double>(summed_);
  reference_[written_ & (ring_ - 1)] = static_cast<float>(sum_reference_ / n);
  microphone_[written_ & (ring_ - 1)] = static_cast<float>(sum_microphone_ / n);
  ++written_;
  summed_ = 0;
  sum_reference_ = sum_microphone_ = 0.0;
  if (++since_step_ < step_ || written_ < ring_) return false;
  since_step_ = 0;
  judge();
  return true;
}

template <typename RefAt, typename MicAt>
std::size_t EchoCoherence::search_lag(const RefAt& ref_at, const MicAt& mic_at, std::size_t span) {
  // Both real signals in one transform (microphone real, reference imaginary), the cross-spectrum
  // whitened over the speech band, back to a correlation per lag.
  std::vector<std::complex<double>>& work = mic_spectrum_;
  for (std::size_t i = 0; i < size_; ++i) {
    const std::size_t at = 2 * i;
    work[i] = {at + 1 < window_ ? 0.5 * (mic_at(at) + mic_at(at + 1)) : 0.0,
               at + 1 < span ? 0.5 * (ref_at(at) + ref_at(at + 1)) : 0.0};
  }
  transform_->run(work);
  const double search_rate = rate_ / 2.0;
  const auto band_from =
      std::max<std::size_t>(1, static_cast<std::size_t>(kCoherenceLowHz / search_rate * static_cast<double>(size_)));
  const auto band_to =
      std::min(size_ / 2 - 1, static_cast<std::size_t>(kCoherenceHighHz / search_rate * static_cast<double>(size_)));
  std::fill(ref_spectrum_.begin(), ref_spectrum_.end(), std::complex<double>{});
  for (std::size_t k = band_from; k <= band_to; ++k) {
    const auto [mic, ref] = split_bins(work, k);
    const std::complex<double> cross = std::conj(mic) * ref;
    const double magnitude = std::abs(cross);
    if (magnitude <= 0.0) continue;
    // The inverse transform through the forward one: conjugate in, real part out.
    ref_spectrum_[k] = std::conj(cross / magnitude);
    ref_spectrum_[size_ - k] = cross / magnitude;
  }
  transform_->run(ref_spectrum_);
  // ref_spectrum_[s] now holds the microphone against the reference 2 s samples into its span,
  // that is lags_ - 2 s samples of delay.
  std::size_t best = 0;
  for (std::size_t s = 1; 2 * s <= lags_ + ahead_; ++s) {
    if (ref_spectrum_[s].real() > ref_spectrum_[best].real()) best = s;
  }
  return 2 * best;
}

void EchoCoherence::judge() {
  verdict_ = Verdict{};
  // The microphone's window ends `ahead_` before the newest sample; the reference spans from the
  // longest delay before it to the newest sample.
  const std::size_t span = window_ + lags_ + ahead_;
  const std::size_t first = written_ - span;
  const std::size_t mic_first = first + lags_;
  const auto ref_at = [&](std::size_t i) { return static_cast<double>(reference_[(first + i) & (ring_ - 1)]); };
  const auto mic_at = [&](std::size_t i) { return static_cast<double>(microphone_[(mic_first + i) & (ring_ - 1)]); };

  double ref_energy = 0.0;
  for (std::size_t i = 0; i < span; ++i) ref_energy += ref_at(i) * ref_at(i);
  double mic_energy = 0.0;
  for (std::size_t i = 0; i < window_; ++i) mic_energy += mic_at(i) * mic_at(i);
  if (std::sqrt(ref_energy / static_cast<double>(span)) < options_.active_level || mic_energy <= 0.0) {
    best_.reset();
    return;
  }

  // The lag, looked for afresh every other verdict (at half the rate, which still places it within
  // a fraction of a millisecond) and kept for the one between.
  if (searches_++ % 2 == 0 || !best_) best_ = search_lag(ref_at, mic_at, span);
  const std::size_t best = *best_;

  // The coherence at that lag over short frames, half overlapping.
  const std::size_t frame_from =
      std::max<std::size_t>(1, static_cast<std::size_t>(kCoherenceLowHz / rate_ * kCoherenceFrame));
  const std::size_t frame_to =
      std::min(kCoherenceFrame / 2 - 1, static_cast<std::size_t>(kCoherenceHighHz / rate_ * kCoherenceFrame));
  // The judge's buffers are kept between verdicts: nothing is allocated ten times a second.
  cross_.assign(frame_to + 1, {});
  mic_power_.assign(frame_to + 1, 0.0);
  ref_power_.assign(frame_to + 1, 0.0);
  frame_levels_.clear();
  ref_levels_.clear();
  std::size_t active_frames = 0;
  for (std::size_t at = 0; at + kCoherenceFrame <= window_; at += kCoherenceFrame / 2) {
    double frame_energy = 0.0;
    for (std::size_t i = 0; i < kCoherenceFrame; ++i) frame_energy += mic_at(at + i) * mic_at(at + i);
    frame_levels_.push_back(std::sqrt(frame_energy / kCoherenceFrame));
    double ref_frame_energy = 0.0;
    for (std::size_t i = 0; i < kCoherenceFrame; ++i) ref_frame_energy += ref_at(best + at + i) * ref_at(best + at + i);
    // A frame the reference is silent in tells nothing, and few frames make any two signals look alike.
    ref_levels_.push_back(std::sqrt(ref_frame_energy / kCoherenceFrame));
    if (ref_levels_.back() < options_.active_level) continue;
    ++active_frames;
    for (std::size_t i = 0; i < kCoherenceFrame; ++i) {
      frame_mic_[i] = {hann_[i] * mic_at(at + i), hann_[i] * ref_at(best + at + i)};
    }
    frame_transform_->run(frame_mic_);
    for (std::size_t k = frame_from; k <= frame_to; ++k) {
      const auto [mic, ref] = split_bins(frame_mic_, k);
      cross_[k] += mic * std::conj(ref);
      mic_power_[k] += std::norm(mic);
      ref_power_[k] += std::norm(ref);
    }
  }
  double explained = 0.0;
  double total = 0.0;
  // The cross-spectrum's magnitude over what it would be were the microphone all echo, summed over
  // the band: each frequency counts by the power both signals have there.
  for (std::size_t k = frame_from; k <= frame_to; ++k) {
    explained += std::abs(cross_[k]);
    total += std::sqrt(mic_power_[k] * ref_power_[k]);
  }
  if (total <= 0.0 || active_frames < kCoherenceMinFrames) return;
  verdict_.valid = true;
  const auto rank = frame_levels_.begin() + static_cast<long>(frame_levels_.size() * 3 / 4);
  std::nth_element(frame_levels_.begin(), rank, frame_levels_.end());
  verdict_.mic_level = *rank;
  const auto ref_rank = ref_levels_.begin() + static_cast<long>(ref_levels_.size() * 3 / 4);
  std::nth_element(ref_levels_.begin(), ref_rank, ref_levels_.end());
  verdict_.reference_level = *ref_rank;
  verdict_.coherence = explained / total;
  verdict_.delay_s = (static_cast<double>(lags_) - static_cast<double>(best)) / rate_;
}

}  // namespace tolkaris::engine
