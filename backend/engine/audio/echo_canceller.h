#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/audio/echo_coherence.h"
#include "engine/audio/echo_delay.h"
#include "engine/audio/echo_reference.h"

namespace tolkaris::engine {

// Takes the program's own speech out of the microphone: an adaptive acoustic echo canceller with
// what the outputs played (their EchoReference taps) as its reference, followed by suppression of
// the echo it leaves. How late the echo arrives is measured, not assumed: the reference and the
// microphone are laid on one clock (the moments the output took each block and the microphone's
// blocks arrived), the delay between them is estimated from their level envelopes and re-estimated
// every half second, and the reference is shifted by it before the adaptive filter, whose tail then
// only has to cover the room. Until a first estimate exists the filter leaves the microphone as it
// is. Beside the filter, a coherence judge (EchoCoherence) tells every tenth of a second whether the
// microphone is the echo alone: there it is turned down, and where somebody plainly talks over the
// echo (the judge finds the echo's lag but little coherence at it) the filter's output is set aside
// for the voice as captured.
//
// Runs on the thread that moves microphone blocks towards recognition, never in an audio callback;
// while nothing has played for longer than the filter's tail it costs next to nothing. A stereo
// microphone passes unchanged.
//
// Thread safety: process() from one thread at a time; add_reference() from any thread;
// stats() from the thread that calls process().
class EchoCanceller {
 public:
  struct Options {
    // What the adaptive filter covers beyond the estimated delay.
    double tail_s = 0.12;
    // The filter starts this much before the estimated delay, so an estimate a little late still
    // leaves the echo's start inside it.
    double lead_s = 0.03;
    double max_delay_s = 1.0;
    // The delay in use moves only to an estimate that differs from it by more than this, and only
    // once the next estimate agrees with it within `agree_s`: each move starts the filter afresh, and
    // estimates scatter by a few hops while the filter's lead and tail cover that much anyway.
    double realign_s = 0.02;
    double agree_s = 0.012;
    // Suppression of the echo the filter leaves (dB, negative); 0 switches it off.
    int residual_suppress_db = -40;
    int residual_suppress_active_db = -15;
    // Where the microphone is plainly the echo alone (coherent with what played, no louder than the
    // echo just before), it is turned down by this much (dB, negative; 0 leaves it); where somebody
    // plainly talks over the echo (not coherent with it at all), the filter's output is set aside
    // and the voice passes as captured.
    int echo_gate_db = -30;
  };

  struct Stats {
    std::optional<double> delay_s;  // the delay in use
    double correlation = 0.0;       // of the estimate in use
    std::uint64_t estimates = 0;    // estimates taken into use
    std::uint64_t blocks = 0;
    std::uint64_t filtered_blocks = 0;  // blocks that went through the filter
    std::uint64_t gated_blocks = 0;     // blocks turned down as the echo alone
    std::uint64_t passed_blocks = 0;    // blocks passed as captured while somebody talked over the echo
  };

  EchoCanceller(int sample_rate, int channels) : EchoCanceller(sample_rate, channels, Options{}) {}
  EchoCanceller(int sample_rate, int channels, Options options);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Another output whose sound may come back into the microphone.
  void add_reference(std::shared_ptr<EchoReference> reference);

  // One capture block (interleaved samples), changed in place; it arrived now.
  void process(std::span<std::int16_t> block);
  // As process(), for a block that arrived at `arrived_s` (monotonic seconds).
  void process_at(std::span<std::int16_t> samples, double arrived_s);

  [[nodiscard]] const Stats& stats() const { return stats_; }

  // Whether the microphone held nothing but the program's own speech coming back between two
  // moments (monotonic seconds at which its blocks arrived, the clock process() uses): something
  // played into it, and where the microphone was loud enough to be taken for speech, it was (nearly
  // everywhere) coherent with what played or the canceller had removed most of it, and nowhere for
  // a word's length plainly something else. False when anybody else was heard, when nothing played,
  // or when the span is older than ECHO_HISTORY_S. Any thread.
  [[nodiscard]] bool echo_only(double from_s, double to_s) const;
  static constexpr double ECHO_HISTORY_S = 30.0;
  // How much later than captured each filtered sample comes out: the echo suppressor works on
  // overlapping frames and hands a frame on one frame late.
  [[nodiscard]] std::size_t latency_frames() const { return speex_suppressing() ? frame_ : 0; }

 private:
  struct Tap;
  struct Speex;
  void take_references();
  void place(Tap& tap, const EchoReference::Chunk& chunk);
  void clear_through(std::int64_t end);
  [[nodiscard]] float timeline_at(std::int64_t position) const;
  [[nodiscard]] std::int64_t position_of(double at_s) const;
  void follow_delay(std::int64_t block_start, std::span<const std::int16_t> samples);
  // Feeds the coherence judge; verdicts are written to the blocks they cover.
  void judge_coherence(std::int64_t block_start, std::span<const std::int16_t> samples, double arrived_s);
  // Turns the echo alone down, or passes a voice talking over it as captured (`filtered`: the
  // block went through the filter).
  void gate(std::int64_t block_start, std::span<std::int16_t> samples, bool filtered);
  // True when any frame of the block went through the filter.
  bool cancel(std::int64_t block_start, std::span<std::int16_t> samples);
  [[nodiscard]] bool speex_suppressing() const;

  const int sample_rate_;
  const int channels_;
  const Options options_;
  const std::size_t frame_;  // samples per filter frame (10 ms)
  const std::size_t hop_;    // samples per envelope hop (5 ms)

  std::mutex taps_mutex_;
  std::vector<std::shared_ptr<EchoReference>> added_;
  std::vector<std::unique_ptr<Tap>> taps_;

  // The reference on the canceller's clock (samples at the microphone's rate since `epoch_s_`),
  // kept in a ring; positions below cleared_to_ - size are gone.
  std::vector<float> timeline_;
  std::int64_t cleared_to_ = 0;
  double epoch_s_ = -1.0;

  // The microphone's first sample on the canceller's clock: the earliest arrival seen, less the
  // audio before it (a block arrives after it was captured, never before).
  std::optional<std::int64_t> mic_anchor_;
  std::int64_t mic_samples_ = 0;

  EchoDelayEstimator estimator_;
  double hop_reference_energy_ = 0.0;
  double hop_mic_energy_ = 0.0;
  std::size_t hop_filled_ = 0;

  std::unique_ptr<Speex> speex_;
  std::optional<std::int64_t> delay_samples_;
  std::optional<double> candidate_s_;  // the last estimate that differed from the delay in use
  std::int64_t quiet_reference_ = 0;   // reference samples of silence fed to the filter in a row
  // What each block became, for echo_only(): a ring of the last ECHO_HISTORY_S.
  struct Heard {
    double end_s = 0.0;  // when the block arrived
    float in_db = -100.0F;
    float out_db = -100.0F;
    bool filtered = false;
    // The highest coherence with what played among the verdicts covering the block; below zero
    // while no verdict covered it (nothing played).
    float coherence = -1.0F;
    // The echo's level (dB of full scale) as the coherent verdicts covering the block measured it.
    float echo_db = -100.0F;
  };
  void remember(double arrived_s, std::span<const std::int16_t> in_block, std::span<const std::int16_t> out_block,
                bool filtered);
  mutable std::mutex heard_mutex_;
  std::vector<Heard> heard_;
  std::size_t heard_count_ = 0;
  double block_s_ = 0.02;               // the duration of one block
  std::vector<std::int16_t> captured_;  // the block as it came in

  EchoCoherence coherence_;
  EchoCoherence::Verdict verdict_;     // the latest
  std::vector<std::int16_t> delayed_;  // the captured block, as late as the filter's output
  std::vector<std::int16_t> delay_tail_;

  std::vector<std::int16_t> reference_frame_;
  std::vector<std::int16_t> out_frame_;
  std::vector<std::int16_t> resampled_;
  Stats stats_;
};

}  // namespace tolkaris::engine
