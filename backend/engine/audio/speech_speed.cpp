#include "engine/audio/speech_speed.h"

#include <algorithm>
#include <new>

#include <sonic.h>

namespace tolkaris::engine {
namespace {

sonicStream as_stream(void* handle) { return static_cast<sonicStream>(handle); }

}  // namespace

SpeechSpeed::SpeechSpeed(int sample_rate) : stream_(sonicCreateStream(sample_rate, 1)) {
  if (stream_ == nullptr) throw std::bad_alloc();
}

SpeechSpeed::~SpeechSpeed() { sonicDestroyStream(as_stream(stream_)); }

void SpeechSpeed::set_speed(double speed) {
  speed_ = std::clamp(speed, MIN_SPEED, MAX_SPEED);
  sonicSetSpeed(as_stream(stream_), static_cast<float>(speed_));
}

void SpeechSpeed::process(std::span<const float> in, std::vector<float>& out) {
  if (in.empty()) return;
  // At normal speed the samples pass untouched; the library would round them to 16 bits. What it
  // still holds from a faster stretch comes out first, so the order stays.
  if (speed_ == 1.0) {
    if (engaged_) {
      flush(out);
      engaged_ = false;
    }
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  engaged_ = true;
  // The library takes a non-const pointer but only reads the samples.
  if (sonicWriteFloatToStream(as_stream(stream_), const_cast<float*>(in.data()), static_cast<int>(in.size())) == 0) {
    throw std::bad_alloc();
  }
  drain(out);
}

void SpeechSpeed::flush(std::vector<float>& out) {
  sonicFlushStream(as_stream(stream_));
  drain(out);
}

void SpeechSpeed::drain(std::vector<float>& out) {
  int available = sonicSamplesAvailable(as_stream(stream_));
  while (available > 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(available));
    const int got = sonicReadFloatFromStream(as_stream(stream_), out.data() + at, available);
    out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0) break;
    available = sonicSamplesAvailable(as_stream(stream_));
  }
}

}  // namespace tolkaris::engine
