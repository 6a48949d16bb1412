#pragma once

#include <span>
#include <vector>

namespace tolkaris::engine {

// Plays speech faster or slower without changing its pitch: mono float samples in, the same voice
// at `speed` times the pace out. The change is made by time-domain overlap-add of whole pitch
// periods, so no sample rate changes and the voice keeps its height.
//
// At speed 1 samples pass through unchanged. Otherwise output lags input by up to a few pitch
// periods; flush() releases the rest at the end of a text.
// The speed may change between two process() calls and applies from the next samples on.
// Thread safety: none; one owner thread.
class SpeechSpeed {
 public:
  static constexpr double MIN_SPEED = 0.5;
  static constexpr double MAX_SPEED = 2.0;

  explicit SpeechSpeed(int sample_rate);
  ~SpeechSpeed();
  SpeechSpeed(const SpeechSpeed&) = delete;
  SpeechSpeed& operator=(const SpeechSpeed&) = delete;

  // Clamped to [MIN_SPEED, MAX_SPEED]; 1 passes the samples through unchanged.
  void set_speed(double speed);
  [[nodiscard]] double speed() const { return speed_; }

  // Appends to `out` whatever the new samples complete.
  void process(std::span<const float> in, std::vector<float>& out);
  // Ends the text: appends every sample still held. The next process() starts a new text.
  void flush(std::vector<float>& out);

 private:
  void drain(std::vector<float>& out);

  void* stream_;  // the library's stream handle
  double speed_ = 1.0;
  bool engaged_ = false;  // the library holds samples of a stretch at another speed
};

}  // namespace tolkaris::engine
