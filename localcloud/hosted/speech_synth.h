#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace localcloud {

// Sample rate of the hosted stand-in's synthesized speech.
constexpr int kSpeechSampleRate = 24000;

// The stand-in's "speech" for a text: a tone whose pitch is derived from the text and whose length
// grows with it (0.2 s plus 50 ms per byte, at most 30 s), with 5 ms fades at both ends. The same
// text always gives the same samples, so tests can compute what a player must output.
std::vector<float> synthesize_speech(std::string_view text, int sample_rate = kSpeechSampleRate);

// Number of samples synthesize_speech() returns for a text.
std::size_t speech_sample_count(std::string_view text, int sample_rate = kSpeechSampleRate);

// The samples as the speech endpoint sends them: raw 32-bit float, little-endian, mono.
std::string speech_pcm_bytes(std::string_view text, int sample_rate = kSpeechSampleRate);
std::string pcm_bytes(const std::vector<float>& samples);

}  // namespace localcloud
