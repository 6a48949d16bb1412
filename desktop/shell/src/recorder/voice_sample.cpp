/*
 * Turns raw microphone buffers into the sample sent to the page. take_first_channel() reduces
 * interleaved input to mono floats during capture; afterwards encode_wav() converts these to
 * 16-bit values behind a header, encode_base64() makes text of the bytes, and to_json() wraps it
 * with its metadata. The functions share no state.
 */
#include "recorder/voice_sample.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

namespace tolkaris::shell {
namespace {

// Writes little-endian fields into a buffer sized up front.
class ByteWriter {
 public:
  // Writes are not bounds-checked: the caller must size the vector for every field beforehand.
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void u32(std::uint32_t value) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) out_[at_++] = static_cast<std::uint8_t>(value >> shift);
  }
  void u16(std::uint16_t value) {
    out_[at_++] = static_cast<std::uint8_t>(value);
    out_[at_++] = static_cast<std::uint8_t>(value >> 8);
  }
  // The array of 5 is four letters plus the terminating zero, which is not written.
  void tag(const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<std::uint8_t>(text[i]);
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t at_ = 0;
};

template <class Sample, class Convert>
std::size_t take_first(const void* interleaved, std::size_t frames, std::size_t stride, std::span<float> out,
                       Convert convert) {
  const std::size_t count = std::min(frames, out.size());
  const auto* bytes = static_cast<const unsigned char*>(interleaved);
  // Steps one whole frame at a time: with 2 channels of 16 bits, frame 3 is read at byte 12.
  for (std::size_t i = 0; i < count; ++i) {
    Sample value;
    // The buffer's alignment is the audio system's; memcpy reads it safely.
    std::memcpy(&value, bytes + i * stride * sizeof(Sample), sizeof(Sample));
    out[i] = convert(value);
  }
  return count;
}

}  // namespace

nlohmann::ordered_json VoiceSample::to_json() const {
  nlohmann::ordered_json out;
  out["base64"] = base64;
  out["mimeType"] = mime_type;
  out["filename"] = filename;
  // The shortest text that reads back as this single-precision value (0.98, not 0.9800000190734863).
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, duration_seconds);
  // to_chars writes no terminating zero, so the string is cut at written.ptr before strtod reads
  // it.
  out["durationSeconds"] = std::strtod(std::string(text, written.ptr).c_str(), nullptr);
  return out;
}

std::size_t take_first_channel(const void* interleaved, std::size_t frames, std::uint16_t channels, SampleFormat format,
                               std::span<float> out) {
  // A channel count of 0 is read as mono; a stride of 0 would repeat the first sample.
  const std::size_t stride = std::max<std::size_t>(channels, 1);
  switch (format) {
    case SampleFormat::Int16:
      return take_first<std::int16_t>(interleaved, frames, stride, out,
                                      [](std::int16_t s) { return static_cast<float>(s) / 32768.0F; });
    case SampleFormat::Uint16:
      return take_first<std::uint16_t>(interleaved, frames, stride, out, [](std::uint16_t u) {
        // Unsigned silence sits at 32768: 0 becomes -1, 32768 becomes 0 and 65535 just under 1.
        return static_cast<float>(static_cast<int>(u) - 32768) / 32768.0F;
      });
    case SampleFormat::Float32:
      // Floats pass through unclamped; encode_pcm16() limits them later.
      return take_first<float>(interleaved, frames, stride, out, [](float f) { return f; });
    case SampleFormat::Other:
      break;
  }
  return 0;
}

std::int16_t encode_pcm16(float sample) {
  // NaN fails both comparisons of clamp; treat it as silence.
  if (sample != sample) return 0;
  const float clamped = std::clamp(sample, -1.0F, 1.0F);
  // Two scales because the 16-bit range is uneven: -1 gives -32768 and 1 gives 32767. The final
  // cast drops the fraction, so 0.5 (16383.5) becomes 16383.
  const float scaled = clamped < 0 ? clamped * 32768.0F : clamped * 32767.0F;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

std::vector<std::uint8_t> encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out(44 + samples.size() * 2);
  ByteWriter write(out);
  write.tag("RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 24000 samples make 48000 data bytes, a
  // size field of 48036 and a file of 48044.
  write.u32(36 + data_bytes);
  write.tag("WAVE");
  write.tag("fmt ");
  write.u32(16);
  write.u16(1);
  write.u16(1);
  write.u32(sample_rate);
  write.u32(sample_rate * 2);
  write.u16(2);
  write.u16(16);
  write.tag("data");
  write.u32(data_bytes);
  for (const float sample : samples) write.u16(static_cast<std::uint16_t>(encode_pcm16(sample)));
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  // GLib allocated the text, so it is copied and then released with g_free.
  std::string out(text);
  g_free(text);
  return out;
}

std::string too_little_audio_message(double seconds) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f", seconds);
  return std::string("Recording captured too little audio (") + shown + "s). Check your microphone and try again.";
}

}  // namespace tolkaris::shell
