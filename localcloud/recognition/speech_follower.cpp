/*
 * Measures incoming PCM in 20 ms frames and answers each long enough stretch of loud frames with
 * the next known sentence. feed() rebuilds samples across calls and sums their energy; a full
 * frame goes to end_frame(), which tracks the stretch and appends an interim and a final message
 * once enough quiet follows. State carries over between calls, so one object must see one stream
 * in order, and a stretch with no quiet after it yields nothing.
 */
#include "recognition/speech_follower.h"

#include <cmath>
#include <cstdint>

#include "recognition/recognition_script.h"

namespace localcloud {
namespace {

constexpr double kFrameS = 0.02;

}  // namespace

SpeechFollower::SpeechFollower(std::vector<std::string> sentences, int sample_rate, int channels)
    : SpeechFollower(std::move(sentences), sample_rate, channels, Options{}) {}

SpeechFollower::SpeechFollower(std::vector<std::string> sentences, int sample_rate, int channels, Options options)
    : sentences_(std::move(sentences)),
      sample_rate_(sample_rate > 0 ? sample_rate : 16000),
      channels_(channels > 0 ? channels : 1),
      options_(options),
      frame_samples_(static_cast<std::size_t>(std::max(1.0, kFrameS * sample_rate_))) {}

std::vector<nlohmann::json> SpeechFollower::feed(const unsigned char* data, std::size_t size) {
  std::vector<nlohmann::json> out;
  const std::size_t sample_bytes = 2;
  std::size_t i = 0;
  auto take = [&](std::int16_t value) {
    // Channels are mixed by summing their energy into the frame.
    const double x = value / 32768.0;
    frame_energy_ += x * x;
    ++frame_filled_;
    if (frame_filled_ == frame_samples_ * static_cast<std::size_t>(channels_)) end_frame(out);
  };
  if (!pending_.empty()) {
    pending_.push_back(static_cast<char>(data[0]));
    i = 1;
    take(static_cast<std::int16_t>(static_cast<unsigned char>(pending_[0]) |
                                   (static_cast<unsigned char>(pending_[1]) << 8)));
    pending_.clear();
  }
  for (; i + sample_bytes <= size; i += sample_bytes) {
    take(static_cast<std::int16_t>(data[i] | (data[i + 1] << 8)));
  }
  if (i < size) pending_.push_back(static_cast<char>(data[i]));
  return out;
}

void SpeechFollower::end_frame(std::vector<nlohmann::json>& out) {
  const double mean = frame_energy_ / static_cast<double>(frame_filled_);
  // A mean of 0.01 gives -20 dBFS; digital silence gets -200 because the logarithm of zero is
  // minus infinity.
  const double dbfs = mean > 0.0 ? 10.0 * std::log10(mean) : -200.0;
  frame_energy_ = 0.0;
  frame_filled_ = 0;
  const std::size_t frame = frames_++;
  if (dbfs >= options_.threshold_dbfs) {
    if (!in_speech_) speech_start_ = frame;
    in_speech_ = true;
    last_loud_ = frame;
    return;
  }
  if (!in_speech_) return;
  // Shorter pauses stay inside the stretch. With the default 0.5 s and last loud frame 50, frame
  // 75 ends it, as 25 * 0.02 = 0.5.
  const double silence_s = static_cast<double>(frame - last_loud_) * kFrameS;
  if (silence_s < options_.end_silence_s) return;
  in_speech_ = false;
  const double start = static_cast<double>(speech_start_) * kFrameS;
  const double end = static_cast<double>(last_loud_ + 1) * kFrameS;
  // A burst that is too short is forgotten without using up a sentence.
  if (end - start < options_.min_speech_s || sentences_.empty()) return;

  const std::string& sentence = sentences_[next_sentence_];
  next_sentence_ = (next_sentence_ + 1) % sentences_.size();
  std::vector<ScriptWord> words = timed_words(sentence, 0.0, 1.0);
  std::size_t letters = 0;
  for (const auto& w : words) letters += w.punctuated_word.size() + 1;
  // Each word gets a share of the stretch in proportion to its length.
  double t = start;
  // Words of 2 and 5 characters weigh 3 and 6, so a 0.9 s stretch gives them 0.3 s and 0.6 s; the
  // first ends after 0.27 s, leaving a small gap.
  const double per_letter = (end - start) / static_cast<double>(std::max<std::size_t>(1, letters));
  for (auto& w : words) {
    const double span = per_letter * static_cast<double>(w.punctuated_word.size() + 1);
    w.start = t;
    w.end = t + span * 0.9;
    t += span;
  }
  // Without this the last word would stop short of the stretch by a tenth of its share.
  if (!words.empty()) words.back().end = end;
  out.push_back(results_message(words, false, false));
  out.push_back(results_message(words, true, true));
}

}  // namespace localcloud
