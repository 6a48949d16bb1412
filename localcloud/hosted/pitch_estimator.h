#pragma once

#include <optional>
#include <string>
#include <vector>

namespace localcloud {

// Mono samples in [-1, 1] and their rate.
struct AudioClip {
  std::vector<float> samples;
  int sample_rate = 0;
};

// The audio of a RIFF/WAVE file (16-bit integer or 32-bit float PCM, channels averaged), or
// nullopt when the bytes are not such a file or announce more than they hold.
std::optional<AudioClip> read_wav(const std::string& bytes);

// The speaking pitch of a voice: the median fundamental frequency (Hz) of its voiced frames, found
// by normalised autocorrelation between 60 and 400 Hz, over the clip's first minute. Nullopt when
// nothing in it is voiced.
std::optional<double> estimate_pitch_hz(const std::vector<float>& samples, int sample_rate);

}  // namespace localcloud
