/*
 * Decodes a base64 voice sample and splits its WAV bytes into a plain struct. The bytes from
 * decode_base64 go to read_wav, which reads fixed offsets and checks no tag or size, so a
 * malformed header shows up as odd field values.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

namespace tolkaris::shell::testing {

// A voice sample's WAV file taken apart field by field, to check it byte for byte.
struct WavFile {
  std::string riff, wave, fmt, data_tag;
  std::uint32_t riff_size = 0, fmt_size = 0, sample_rate = 0, byte_rate = 0, data_size = 0;
  std::uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  std::vector<std::int16_t> samples;
  std::size_t file_size = 0;
};

inline std::vector<std::uint8_t> decode_base64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  // Copied out because g_base64_decode returns a buffer that must go back through g_free.
  std::vector<std::uint8_t> out(bytes, bytes + length);
  g_free(bytes);
  return out;
}

inline WavFile read_wav(const std::vector<std::uint8_t>& bytes) {
  WavFile wav;
  wav.file_size = bytes.size();
  // Input too short for the 44-byte header sets file_size and leaves the other fields at their
  // defaults.
  if (bytes.size() < 44) return wav;
  const auto u32 = [&](std::size_t at) {
    // Little-endian: 80 3E 00 00 gives 0x3E80, or 16000. The top byte is cast first so that
    // shifting it by 24 cannot overflow a signed int.
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                      static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  };
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  const auto tag = [&](std::size_t at) {
    return std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
  };
  wav.riff = tag(0);
  wav.riff_size = u32(4);
  wav.wave = tag(8);
  wav.fmt = tag(12);
  wav.fmt_size = u32(16);
  wav.format = u16(20);
  wav.channels = u16(22);
  wav.sample_rate = u32(24);
  wav.byte_rate = u32(28);
  wav.block_align = u16(32);
  wav.bits = u16(34);
  wav.data_tag = tag(36);
  wav.data_size = u32(40);
  // Runs to the end of the file, not to data_size, and drops an odd last byte.
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) wav.samples.push_back(static_cast<std::int16_t>(u16(at)));
  return wav;
}

}  // namespace tolkaris::shell::testing
