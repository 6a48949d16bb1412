/*
 * Makes a repeatable tone from a text and packs float samples into bytes. The text's length sets
 * the duration and its hash the pitch, so the result depends only on the text and the sample rate.
 * The packing step stands apart from the tone, so it also serves samples from a real synthesiser.
 */
#include "hosted/speech_synth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace localcloud {
namespace {

constexpr double kBaseSeconds = 0.2;
constexpr double kSecondsPerByte = 0.05;
constexpr double kMaxSpeechSeconds = 30.0;
constexpr double kFadeSeconds = 0.005;
constexpr double kAmplitude = 0.5;

// Unlike std::hash, this gives the same value with every standard library, which keeps the pitch
// of a text fixed. The unsigned multiplication is meant to wrap.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::size_t speech_sample_count(std::string_view text, int sample_rate) {
  // Five bytes give 0.45 s, or 10800 samples at 24000 Hz. The cap is reached at 596 bytes.
  const double seconds = std::min(kMaxSpeechSeconds, kBaseSeconds + kSecondsPerByte * static_cast<double>(text.size()));
  return static_cast<std::size_t>(std::llround(seconds * sample_rate));
}

std::vector<float> synthesize_speech(std::string_view text, int sample_rate) {
  const std::size_t count = speech_sample_count(text, sample_rate);
  // 220 Hz to 659 Hz, a pitch per text so different units sound (and compare) different.
  const double frequency = 220.0 + static_cast<double>(fnv1a(text) % 440u);
  // This is 120 samples at 24000 Hz. The gain is 0 at the first and last sample, which avoids
  // clicks.
  const auto fade = static_cast<std::size_t>(kFadeSeconds * sample_rate);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    double gain = kAmplitude;
    if (fade > 0 && i < fade) gain *= static_cast<double>(i) / static_cast<double>(fade);
    if (fade > 0 && count - 1 - i < fade) gain *= static_cast<double>(count - 1 - i) / static_cast<double>(fade);
    const double t = static_cast<double>(i) / sample_rate;
    samples[i] = static_cast<float>(gain * std::sin(2.0 * M_PI * frequency * t));
  }
  return samples;
}

std::string speech_pcm_bytes(std::string_view text, int sample_rate) {
  return pcm_bytes(synthesize_speech(text, sample_rate));
}

std::string pcm_bytes(const std::vector<float>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 4);
  for (const float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    // Shifting out the low byte first gives little-endian output whatever the machine's own byte
    // order.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFFu));
  }
  return bytes;
}

}  // namespace localcloud
