/*
 * Turns a speech stream into the same samples played faster or slower, with silence at both ends
 * optionally shortened. Each read() hands out bytes left in sped_ and, when none remain, pulls
 * inner blocks until some appear. A block passes from raw bytes to whole floats, through the
 * silence logic into batch_, then through the speed change into sped_. The end of the inner stream
 * settles what happens to silence still held.
 */
#include "engine/audio/paced_speech.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tolkaris::engine {

PacedSpeech::PacedSpeech(std::unique_ptr<net::HttpStream> inner, int sample_rate, Pace pace)
    : inner_(std::move(inner)),
      sample_rate_(sample_rate),
      pace_(std::move(pace)),
      speed_(sample_rate),
      block_(INNER_BLOCK_BYTES) {
  if (!inner_) throw std::invalid_argument("PacedSpeech needs a speech stream");
}

std::size_t PacedSpeech::read(char* buffer, std::size_t capacity) {
  const auto pending = [&] { return sped_.size() * sizeof(float) - sped_at_; };
  while (pending() == 0) {
    sped_.clear();
    sped_at_ = 0;
    // pull() may succeed yet yield nothing, as when a block is all held silence, so the loop goes
    // on. At the end, finish() may still have left samples, so 0 is returned only once those are
    // gone too.
    if (ended_ || !pull()) {
      if (pending() == 0) return 0;
    }
  }
  const std::size_t n = std::min(capacity, pending());
  std::memcpy(buffer, reinterpret_cast<const char*>(sped_.data()) + sped_at_, n);
  sped_at_ += n;
  return n;
}

bool PacedSpeech::pull() {
  const std::size_t got = inner_->read(block_.data(), block_.size());
  if (got == 0) {
    // A partial sample at the very end is the stream's fault; the player reports it as before.
    if (!carry_.empty()) throw std::runtime_error("Speech stream ends inside a sample");
    finish();
    return false;
  }
  carry_.append(block_.data(), got);
  // Reads can split a float: 8190 bytes give 2047 samples, and the last 2 bytes wait in carry_ for
  // the next block.
  const std::size_t whole = carry_.size() / sizeof(float);
  if (whole == 0) return true;
  std::vector<float> samples(whole);
  std::memcpy(samples.data(), carry_.data(), whole * sizeof(float));
  carry_.erase(0, whole * sizeof(float));
  consumed_ += whole;
  speed_.set_speed(pace_.rate ? pace_.rate() : 1.0);
  feed(samples.data(), samples.size());
  return true;
}

void PacedSpeech::feed(const float* samples, std::size_t count) {
  const bool trim = pace_.trim && pace_.trim();
  const auto lead_keep = static_cast<std::size_t>(LEAD_KEEP_S * sample_rate_);
  const auto hold_max = static_cast<std::size_t>(HOLD_S * sample_rate_);
  for (std::size_t i = 0; i < count; ++i) {
    const float s = samples[i];
    const bool silent = std::isnan(s) || std::fabs(s) < SILENCE_LEVEL;
    if (!heard_sound_) {
      if (silent) {
        ++lead_silence_;
        if (!trim) emit(&s, 1);
        continue;
      }
      heard_sound_ = true;
      if (trim) {
        // Leading silence was only counted, so its margin is rebuilt as zeros: at 24000 Hz at most
        // 960 samples, fewer if the stream had fewer.
        const std::vector<float> margin(std::min(lead_silence_, lead_keep), 0.0F);
        emit(margin.data(), margin.size());
      }
    }
    if (silent) {
      held_.push_back(s);
      if (held_.size() >= hold_max) {
        emit(held_.data(), held_.size());
        held_.clear();
      }
      continue;
    }
    if (!held_.empty()) {
      emit(held_.data(), held_.size());
      held_.clear();
    }
    emit(&s, 1);
  }
  speed_.process(batch_, sped_);
  batch_.clear();
}

void PacedSpeech::emit(const float* samples, std::size_t count) {
  batch_.insert(batch_.end(), samples, samples + count);
}

void PacedSpeech::finish() {
  ended_ = true;
  const bool trim = pace_.trim && pace_.trim();
  // With trimming, 12000 held samples at 24000 Hz shrink to 1920.
  const std::size_t keep =
      trim ? std::min(held_.size(), static_cast<std::size_t>(TAIL_KEEP_S * sample_rate_)) : held_.size();
  emit(held_.data(), keep);
  held_.clear();
  speed_.process(batch_, sped_);
  batch_.clear();
  speed_.flush(sped_);
}

}  // namespace tolkaris::engine
