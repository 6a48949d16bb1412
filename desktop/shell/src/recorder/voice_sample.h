#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolkaris::shell {

// A recorded voice sample as the page receives it: a mono 16-bit PCM WAV file in standard Base64.
struct VoiceSample {
  std::string base64;
  std::string mime_type = "audio/wav";
  std::string filename = "personal-voice.wav";
  float duration_seconds = 0;

  // Keys in the fixed order base64, mimeType, filename, durationSeconds.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Sample formats an input stream may deliver; the recorder accepts the first three.
enum class SampleFormat { Int16, Uint16, Float32, Other };

// Takes channel 1 of each of `frames` interleaved frames of `channels` samples (at least one) and
// writes it as a float in [-1, 1] to `out`; stops when `out` is full. The number of samples written.
// Allocates nothing, so the audio callback may call it.
std::size_t take_first_channel(const void* interleaved, std::size_t frames, std::uint16_t channels, SampleFormat format,
                               std::span<float> out);

// The 16-bit value of a float sample: clamped, scaled by 32768 below zero and 32767 above.
std::int16_t encode_pcm16(float sample);

// The whole WAV file (44-byte header, then the samples) for mono 16-bit PCM at `sample_rate`.
std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

// Standard Base64 ("+" and "/", "=" padding, no line breaks).
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The failure text for a recording shorter than half a second; `seconds` is shown with one decimal.
std::string too_little_audio_message(double seconds);

}  // namespace tolkaris::shell
