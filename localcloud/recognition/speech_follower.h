#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace localcloud {

// Places known sentences on the speech a connection actually carries: a level detector finds each
// stretch of speech in the incoming 16-bit PCM, and when one ends (enough silence after it) the
// next sentence is sent for it, its words spread over the stretch by their length, as an interim
// result followed by the final one. The sentences start over after the last.
class SpeechFollower {
 public:
  struct Options {
    double threshold_dbfs = -45.0;  // a 20 ms frame louder than this is speech
    double min_speech_s = 0.25;     // shorter bursts are noise, not a sentence
    double end_silence_s = 0.5;     // this much silence ends a sentence
  };

  SpeechFollower(std::vector<std::string> sentences, int sample_rate, int channels);
  SpeechFollower(std::vector<std::string> sentences, int sample_rate, int channels, Options options);

  // Takes interleaved little-endian 16-bit PCM as it arrives (any split, even mid-sample) and
  // returns the messages due now, in order.
  std::vector<nlohmann::json> feed(const unsigned char* data, std::size_t size);

 private:
  void end_frame(std::vector<nlohmann::json>& out);

  std::vector<std::string> sentences_;
  int sample_rate_;
  int channels_;
  Options options_;
  std::size_t frame_samples_;  // per channel
  std::string pending_;        // bytes of a sample cut by a message boundary
  double frame_energy_ = 0.0;
  std::size_t frame_filled_ = 0;
  std::size_t frames_ = 0;  // whole frames heard
  bool in_speech_ = false;
  std::size_t speech_start_ = 0;  // first loud frame of the current stretch
  std::size_t last_loud_ = 0;     // last loud frame of it
  std::size_t next_sentence_ = 0;
};

}  // namespace localcloud
