#include "engine/audio/echo_canceller.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include "engine/support/console.h"
#include "engine/support/perf_trace.h"

namespace tolkaris::engine {
namespace {

// Keeps every position of the canceller's clock positive: references stamped before the first
// microphone block land behind it instead of before the clock's start.
constexpr double kEpochLeadS = 10.0;
// How far the microphone may lag behind what is played and still find its reference.
constexpr double kTimelineExtraS = 8.0;
constexpr int kResamplerQuality = 3;
// A block stamped this much beyond the end of the one before follows a silence, whatever the
// output said.
constexpr double kRanDryS = 0.25;
// A block this loud (dB of full scale) after the canceller may be taken for speech by a recogniser;
// if the canceller took less than kEchoRemovedDb off it, something besides the echo was there.
constexpr float kEchoAudibleDb = -60.0F;
constexpr float kEchoRemovedDb = 10.0F;
// Coherence with what played at or above which the microphone is taken for the echo, and below
// which for something else: echo alone measures above 0.9 unless its timing wavers, a voice as
// loud as the echo about 0.7 (so a voice the guard could miss is 10 dB under the echo), a voice
// well above it 0.1 to 0.3. A block takes the highest of the verdicts covering it.
constexpr float kEchoCoherent = 0.9F;
constexpr float kOtherIncoherent = 0.5F;
constexpr float kGateCoherent = 0.9F;
constexpr float kPassIncoherent = 0.3F;
// How far the lag a verdict was measured at may lie from the delay in use for the verdict to speak
// of the echo (texts are placed a few milliseconds apart, and the delay follows them only roughly).
constexpr double kPassLagS = 0.03;
// A block this much louder than the echo it should hold holds something new (a voice starting):
// the gate leaves it. The echo expected is looked for this far either side of the measured lag.
constexpr float kGateRiseDb = 2.0F;
constexpr double kGateSpreadS = 0.01;
// The share of a span's speech-loud blocks that must be the echo, and the longest stretch that may
// plainly be something else (shorter than a word), for the span to be the echo alone.
constexpr double kEchoShare = 0.7;
// A block this much louder than the echo measured around it holds something besides the echo.
constexpr float kOtherRiseDb = 12.0F;
constexpr double kOtherRunS = 0.2;

float echo_block_db(std::span<const std::int16_t> block) {
  if (block.empty()) return -100.0F;
  double energy = 0.0;
  for (const std::int16_t s : block) energy += static_cast<double>(s) * s;
  energy /= static_cast<double>(block.size()) * 32768.0 * 32768.0;
  return energy > 1e-10 ? static_cast<float>(10.0 * std::log10(energy)) : -100.0F;
}

float level_db(double rms) { return rms > 0.33 ? static_cast<float>(20.0 * std::log10(rms / 32768.0)) : -100.0F; }

std::int16_t to_sample(float value) { return static_cast<std::int16_t>(std::clamp(value, -32768.0F, 32767.0F)); }

}  // namespace

struct EchoCanceller::Tap {
  std::shared_ptr<EchoReference> reference;
  std::optional<std::int64_t> cursor;  // where the output's next sample lands, while it plays on
  SpeexResamplerState* resampler = nullptr;
  int resampler_rate = 0;
  ~Tap() {
    if (resampler != nullptr) speex_resampler_destroy(resampler);
  }
};

struct EchoCanceller::Speex {
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* suppress = nullptr;
  int filter_length = 0;
  ~Speex() {
    if (suppress != nullptr) speex_preprocess_state_destroy(suppress);
    if (echo != nullptr) speex_echo_state_destroy(echo);
  }
};

EchoCanceller::EchoCanceller(int sample_rate, int channels, Options options)
    : sample_rate_(std::max(8000, sample_rate)),
      channels_(channels),
      options_(options),
      frame_(static_cast<std::size_t>(sample_rate_ / 100)),
      hop_(static_cast<std::size_t>(sample_rate_ / 200)),
      estimator_([&] {
        EchoDelayEstimator::Options o;
        o.max_lag_hops = static_cast<std::size_t>(std::ceil(options.max_delay_s * 200.0));
        return o;
      }()),
      speex_(std::make_unique<Speex>()),
      coherence_([&] {
        EchoCoherence::Options o;
        o.sample_rate = std::max(8000, sample_rate);
        o.max_delay_s = options.max_delay_s;
        return o;
      }()) {
  timeline_.assign(std::bit_ceil(static_cast<std::size_t>((options_.max_delay_s + kTimelineExtraS) * sample_rate_)),
                   0.0F);
  speex_->filter_length = static_cast<int>((options_.tail_s + options_.lead_s) * sample_rate_);
  speex_->echo = speex_echo_state_init(static_cast<int>(frame_), speex_->filter_length);
  int rate = sample_rate_;
  speex_echo_ctl(speex_->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  if (options_.residual_suppress_db < 0) {
    speex_->suppress = speex_preprocess_state_init(static_cast<int>(frame_), sample_rate_);
    // Recognition wants the user's voice as it was spoken: the echo is suppressed, the noise only
    // barely (the suppressor applies no gain at all with noise suppression off).
    int on = 1;
    int off = 0;
    int noise_db = -3;
    speex_preprocess_ctl(speex_->suppress, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(speex_->suppress, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise_db);
    speex_preprocess_ctl(speex_->suppress, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(speex_->suppress, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    int level = options_.residual_suppress_db;
    speex_preprocess_ctl(speex_->suppress, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &level);
    level = options_.residual_suppress_active_db;
    speex_preprocess_ctl(speex_->suppress, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &level);
    speex_preprocess_ctl(speex_->suppress, SPEEX_PREPROCESS_SET_ECHO_STATE, speex_->echo);
  }
  reference_frame_.resize(frame_);
  out_frame_.resize(frame_);
  resampled_.resize(EchoReference::CHUNK_FRAMES * 8 + 64);
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::speex_suppressing() const { return speex_->suppress != nullptr; }

void EchoCanceller::add_reference(std::shared_ptr<EchoReference> reference) {
  if (!reference) return;
  std::lock_guard lock(taps_mutex_);
  added_.push_back(std::move(reference));
}

void EchoCanceller::process(std::span<std::int16_t> block) { process_at(block, monotonic_seconds()); }

std::int64_t EchoCanceller::position_of(double at_s) const {
  return static_cast<std::int64_t>(std::llround((at_s - epoch_s_) * sample_rate_));
}

void EchoCanceller::take_references() {
  {
    std::lock_guard lock(taps_mutex_);
    for (auto& reference : added_) {
      auto tap = std::make_unique<Tap>();
      tap->reference = std::move(reference);
      taps_.push_back(std::move(tap));
    }
    added_.clear();
  }
  for (auto& tap : taps_) {
    tap->reference->drain([&](const EchoReference::Chunk& chunk) { place(*tap, chunk); });
  }
}

void EchoCanceller::place(Tap& tap, const EchoReference::Chunk& chunk) {
  if (chunk.frames == 0 || chunk.sample_rate <= 0) return;
  // An output plays its blocks one after the other, so each lands straight behind the one before;
  // only where it may have run dry (a text's first block, a block written after the output ran
  // dry, or a stamp far beyond the last block's end) does a block land at its stamp. Stamps waver by
  // several milliseconds with the output's latency reports, and a run is never moved once placed:
  // a reference that jumped while its echo played on would cost the filter its convergence and the
  // coherence judge every window across the jump, while an offset that stays put is only a lag.
  const std::int64_t stamped = position_of(chunk.at_s);
  const auto dry = static_cast<std::int64_t>(kRanDryS * sample_rate_);
  const bool contiguous = tap.cursor && stamped <= *tap.cursor + dry && !(chunk.resumed && stamped > *tap.cursor);
  const std::int64_t start = contiguous ? *tap.cursor : stamped;

  const std::int16_t* samples = chunk.samples.data();
  std::size_t count = chunk.frames;
  if (chunk.sample_rate != sample_rate_) {
    if (tap.resampler == nullptr || tap.resampler_rate != chunk.sample_rate) {
      if (tap.resampler != nullptr) speex_resampler_destroy(tap.resampler);
      int error = 0;
      tap.resampler = speex_resampler_init(1, static_cast<spx_uint32_t>(chunk.sample_rate),
                                           static_cast<spx_uint32_t>(sample_rate_), kResamplerQuality, &error);
      tap.resampler_rate = chunk.sample_rate;
      if (tap.resampler == nullptr) return;
    } else if (!contiguous) {
      speex_resampler_reset_mem(tap.resampler);
    }
    spx_uint32_t in = static_cast<spx_uint32_t>(chunk.frames);
    spx_uint32_t out = static_cast<spx_uint32_t>(resampled_.size());
    speex_resampler_process_int(tap.resampler, 0, samples, &in, resampled_.data(), &out);
    samples = resampled_.data();
    count = out;
  }
  tap.cursor = start + static_cast<std::int64_t>(count);
  const auto size = static_cast<std::int64_t>(timeline_.size());
  if (start + static_cast<std::int64_t>(count) <= cleared_to_ - size) return;
  clear_through(start + static_cast<std::int64_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t p = start + static_cast<std::int64_t>(i);
    if (p < cleared_to_ - size) continue;
    timeline_[static_cast<std::size_t>(p) & (timeline_.size() - 1)] += samples[i];
  }
}

void EchoCanceller::clear_through(std::int64_t end) {
  if (end <= cleared_to_) return;
  const auto size = static_cast<std::int64_t>(timeline_.size());
  if (end - cleared_to_ >= size) {
    std::fill(timeline_.begin(), timeline_.end(), 0.0F);
  } else {
    for (std::int64_t p = cleared_to_; p < end; ++p)
      timeline_[static_cast<std::size_t>(p) & (timeline_.size() - 1)] = 0.0F;
  }
  cleared_to_ = end;
}

float EchoCanceller::timeline_at(std::int64_t position) const {
  const auto size = static_cast<std::int64_t>(timeline_.size());
  if (position >= cleared_to_ || position < cleared_to_ - size) return 0.0F;
  return timeline_[static_cast<std::size_t>(position) & (timeline_.size() - 1)];
}

void EchoCanceller::process_at(std::span<std::int16_t> samples, double arrived_s) {
  if (epoch_s_ < 0.0) epoch_s_ = arrived_s - kEpochLeadS;
  ++stats_.blocks;
  take_references();
  if (channels_ != 1 || samples.empty()) return;

  const auto frames = static_cast<std::int64_t>(samples.size());
  const std::int64_t anchor = position_of(arrived_s) - (mic_samples_ + frames);
  mic_anchor_ = mic_anchor_ ? std::min(*mic_anchor_, anchor) : anchor;
  const std::int64_t block_start = *mic_anchor_ + mic_samples_;
  mic_samples_ += frames;
  clear_through(block_start + frames);

  follow_delay(block_start, samples);
  judge_coherence(block_start, samples, arrived_s);
  captured_.assign(samples.begin(), samples.end());
  // The captured block as late as the filter hands it on, for a voice passed as captured.
  const std::size_t late = latency_frames();
  delay_tail_.resize(late, 0);
  delayed_.assign(delay_tail_.begin(), delay_tail_.end());
  delayed_.insert(delayed_.end(), captured_.begin(), captured_.end());
  delay_tail_.assign(delayed_.end() - static_cast<long>(late), delayed_.end());
  delayed_.resize(captured_.size());
  const bool filtered = cancel(block_start, samples);
  gate(block_start, samples, filtered);
  remember(arrived_s, captured_, samples, filtered);
}

void EchoCanceller::judge_coherence(std::int64_t block_start, std::span<const std::int16_t> samples, double arrived_s) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!coherence_.add(timeline_at(block_start + static_cast<std::int64_t>(i)), samples[i])) continue;
    verdict_ = coherence_.verdict();
    if (!verdict_.valid) continue;
    const double end_s =
        arrived_s - static_cast<double>(samples.size() - 1 - i) / sample_rate_ - coherence_.ends_before_s();
    const double from_s = end_s - coherence_.window_s();
    std::lock_guard lock(heard_mutex_);
    const std::size_t kept = std::min(heard_count_, heard_.size());
    for (std::size_t k = heard_count_; k > heard_count_ - kept; --k) {
      Heard& h = heard_[(k - 1) % heard_.size()];
      if (h.end_s <= from_s) break;
      if (h.end_s - block_s_ >= end_s) continue;
      h.coherence = std::max(h.coherence, static_cast<float>(verdict_.coherence));
      if (verdict_.coherence >= kEchoCoherent) h.echo_db = std::max(h.echo_db, level_db(verdict_.mic_level));
    }
  }
}

void EchoCanceller::gate(std::int64_t block_start, std::span<std::int16_t> samples, bool filtered) {
  if (options_.echo_gate_db >= 0 || !verdict_.valid) return;
  const float in_db = echo_block_db(captured_);
  // The echo this block should hold: the reference at the measured lag, its loudest 10 ms within
  // the lag's wavering, through the room's gain the verdict measured. Only wanted where the
  // microphone is coherent enough to be the echo alone.
  const auto expected_db = [&] {
    const auto lag = static_cast<std::int64_t>(std::llround(verdict_.delay_s * sample_rate_));
    const auto spread = static_cast<std::int64_t>(kGateSpreadS * sample_rate_);
    const auto frame = static_cast<std::int64_t>(frame_);
    const auto from = block_start - lag - spread;
    const auto to = block_start - lag + static_cast<std::int64_t>(samples.size()) + spread;
    double loudest = 0.0;
    for (std::int64_t at = from; at < to; at += frame) {
      double energy = 0.0;
      for (std::int64_t p = at; p < at + frame; ++p) {
        const double x = timeline_at(p);
        energy += x * x;
      }
      loudest = std::max(loudest, energy / static_cast<double>(frame));
    }
    return level_db(std::sqrt(loudest)) + level_db(verdict_.mic_level) - level_db(verdict_.reference_level);
  };
  // A voice talking over the echo leaves the judge finding the echo's own lag, only with little
  // coherence; a verdict at some other lag found no echo at all: its window lay before the echo of
  // what plays now came back (a text starting after a pause) and says nothing of this block.
  const bool at_echo_lag = stats_.delay_s && std::fabs(verdict_.delay_s - *stats_.delay_s) <= kPassLagS;
  if (verdict_.coherence >= kGateCoherent && in_db <= expected_db() + kGateRiseDb) {
    const auto gain = static_cast<float>(std::pow(10.0, options_.echo_gate_db / 20.0));
    for (std::int16_t& s : samples) s = to_sample(static_cast<float>(s) * gain);
    ++stats_.gated_blocks;
  } else if (filtered && verdict_.coherence < kPassIncoherent && in_db > kEchoAudibleDb && at_echo_lag) {
    std::copy(delayed_.begin(), delayed_.end(), samples.begin());
    ++stats_.passed_blocks;
  }
}

void EchoCanceller::remember(double arrived_s, std::span<const std::int16_t> in_block,
                             std::span<const std::int16_t> out_block, bool filtered) {
  Heard heard{arrived_s, echo_block_db(in_block), echo_block_db(out_block), filtered};
  std::lock_guard lock(heard_mutex_);
  if (heard_.empty()) {
    // One entry per block: the first block tells how many the history needs.
    block_s_ = std::max(static_cast<double>(in_block.size()) / sample_rate_, 0.001);
    heard_.resize(static_cast<std::size_t>(ECHO_HISTORY_S / block_s_) + 1);
  }
  heard_[heard_count_++ % heard_.size()] = heard;
}

bool EchoCanceller::echo_only(double from_s, double to_s) const {
  std::lock_guard lock(heard_mutex_);
  if (heard_.empty() || to_s < from_s) return false;
  const std::size_t kept = std::min(heard_count_, heard_.size());
  const std::size_t first = heard_count_ - kept;
  // Older than the history: nothing is known of it.
  if (heard_[first % heard_.size()].end_s - block_s_ > from_s) return false;
  bool played = false;
  std::size_t loud = 0;
  std::size_t echo = 0;
  double other_run_s = 0.0;
  for (std::size_t i = first; i < heard_count_; ++i) {
    const Heard& h = heard_[i % heard_.size()];
    if (h.end_s <= from_s || h.end_s - block_s_ >= to_s) continue;
    played = played || h.filtered || h.coherence >= 0.0F;
    // A quiet block says nothing.
    if (h.in_db <= kEchoAudibleDb) continue;
    ++loud;
    const bool removed = h.filtered && (h.out_db <= kEchoAudibleDb || h.out_db <= h.in_db - kEchoRemovedDb);
    const bool louder = h.echo_db > -100.0F && h.in_db > h.echo_db + kOtherRiseDb;
    if (!louder && (removed || h.coherence >= kEchoCoherent)) {
      ++echo;
      other_run_s = 0.0;
    } else if (louder || h.coherence < kOtherIncoherent) {
      // Loud, unrelated to what played (or nothing played) for as long as a word: somebody spoke.
      other_run_s += block_s_;
      if (other_run_s >= kOtherRunS - 1e-9) return false;
    }
  }
  return played && loud > 0 && static_cast<double>(echo) >= kEchoShare * static_cast<double>(loud);
}

void EchoCanceller::follow_delay(std::int64_t block_start, std::span<const std::int16_t> samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double mic = samples[i];
    const double reference = timeline_at(block_start + static_cast<std::int64_t>(i));
    hop_mic_energy_ += mic * mic;
    hop_reference_energy_ += reference * reference;
    if (++hop_filled_ < hop_) continue;
    const auto n = static_cast<double>(hop_filled_);
    const bool due = estimator_.add(static_cast<float>(std::sqrt(hop_reference_energy_ / n)),
                                    static_cast<float>(std::sqrt(hop_mic_energy_ / n)));
    hop_filled_ = 0;
    hop_mic_energy_ = hop_reference_energy_ = 0.0;
    if (!due) continue;
    const auto found = estimator_.estimate();
    if (!found) continue;
    const double delay_s = found->delay_hops * static_cast<double>(hop_) / sample_rate_;
    if (stats_.delay_s && std::fabs(delay_s - *stats_.delay_s) <= options_.realign_s) {
      candidate_s_.reset();
      continue;
    }
    const bool confirmed = candidate_s_ && std::fabs(delay_s - *candidate_s_) <= options_.agree_s;
    candidate_s_ = delay_s;
    if (!confirmed) continue;
    candidate_s_.reset();
    stats_.delay_s = delay_s;
    stats_.correlation = found->correlation;
    ++stats_.estimates;
    delay_samples_ = static_cast<std::int64_t>(std::llround(delay_s * sample_rate_));
    // The filter learnt the room at the old alignment; at the new one it starts afresh.
    speex_echo_state_reset(speex_->echo);
    quiet_reference_ = 0;
    safe_print("BRAIN ECHO DELAY ->", "delay_ms=" + std::to_string(std::llround(delay_s * 1000.0)),
               "correlation=" + std::to_string(std::lround(found->correlation * 100.0)) + "%");
  }
}

bool EchoCanceller::cancel(std::int64_t block_start, std::span<std::int16_t> samples) {
  if (!delay_samples_) return false;
  const std::int64_t lead = static_cast<std::int64_t>(std::llround(options_.lead_s * sample_rate_));
  const std::int64_t shift = std::max<std::int64_t>(0, *delay_samples_ - lead);
  bool filtered = false;
  for (std::size_t at = 0; at + frame_ <= samples.size(); at += frame_) {
    const std::int64_t from = block_start + static_cast<std::int64_t>(at) - shift;
    bool silent = true;
    for (std::size_t i = 0; i < frame_; ++i) {
      reference_frame_[i] = to_sample(timeline_at(from + static_cast<std::int64_t>(i)));
      silent = silent && reference_frame_[i] == 0;
    }
    quiet_reference_ = silent ? quiet_reference_ + static_cast<std::int64_t>(frame_) : 0;
    // Once the filter holds nothing but silence, filtering changes nothing it would keep.
    if (quiet_reference_ > speex_->filter_length + static_cast<std::int64_t>(frame_)) continue;
    std::int16_t* mic = samples.data() + at;
    speex_echo_cancellation(speex_->echo, mic, reference_frame_.data(), out_frame_.data());
    if (speex_->suppress != nullptr) speex_preprocess_run(speex_->suppress, out_frame_.data());
    std::copy(out_frame_.begin(), out_frame_.end(), mic);
    filtered = true;
  }
  if (filtered) ++stats_.filtered_blocks;
  return filtered;
}

}  // namespace tolkaris::engine
