/*
 * Makes test audio from text and scores what a recogniser returns for it. flite_speech runs the
 * external programs and hands their output file to read_wav, which yields a Pcm; append_silence
 * and sound_span then work on those interleaved samples. Scoring is separate from the audio:
 * word_error_rate normalises both texts through words_of, then word_errors counts the edits.
 * Failures in making or reading audio come back as nullopt, so a caller can tell them from an
 * empty recording.
 */
#pragma once
// Speech for recognition tests and benchmarks: English sentences spoken by the flite synthesiser
// (the English voice recognition is measured with), read back as 16-bit samples, and the word error
// rate of a transcript.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace localcloud::testing {

// Plain sentences of a meeting, of everyday words, for speaking into a recogniser.
inline const std::vector<std::string>& meeting_sentences() {
  static const std::vector<std::string> sentences = {
      "Good morning everyone, thank you for joining.",
      "Today we look at the results of the last quarter.",
      "Please ask your questions at the end.",
      "The train to the city leaves at seven in the morning.",
      "We need more time to finish the report.",
      "My sister works in a hospital near the river.",
      "Can you send me the numbers before lunch?",
      "The meeting room on the second floor is free now.",
      "I would like a cup of coffee with milk.",
      "Our new office opens next month.",
      "The children played in the garden all afternoon.",
      "Sales grew by ten percent this year.",
      "Turn left at the next street and walk for five minutes.",
      "The doctor said I should rest for a week.",
      "We will travel to the mountains in the summer.",
      "Thank you for your help with the project.",
      "The weather is cold and the wind is strong today.",
      "He reads the newspaper every morning at breakfast.",
      "Please close the window before you leave.",
      "The price of the tickets went up again.",
      "She has lived in this house for twenty years.",
      "Let us start with a short review of last week.",
      "The shop on the corner sells fresh bread.",
      "I will call you back in ten minutes.",
  };
  return sentences;
}

struct Pcm {
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
  [[nodiscard]] double seconds() const {
    // 32000 samples at 16000 Hz in two channels last 1.0 s. An unfilled Pcm gives 0 instead of
    // dividing by zero.
    return sample_rate > 0 && channels > 0 ? static_cast<double>(samples.size()) / (sample_rate * channels) : 0.0;
  }
};

// A canonical 16-bit PCM WAV file (as flite and sox write it); nullopt for anything else.
inline std::optional<Pcm> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened leaves bytes empty and is turned away here too.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  // WAV numbers are little-endian: bytes 80 3E give 0x3E80 = 16000. The unsigned char casts stop
  // bytes above 0x7F from sign-extending into the upper bits.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  Pcm pcm;
  // Chunks start after the 12-byte RIFF header, each with a 4-byte id and a 4-byte size before its
  // body.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = u32(at + 4);
    if (id == "fmt " && at + 24 <= bytes.size()) {
      // Format tag 1 is plain PCM, and the field at offset 22 is the bits per sample; other
      // encodings would be misread as 16-bit samples.
      if (u16(at + 8) != 1 || u16(at + 22) != 16) return std::nullopt;
      pcm.channels = static_cast<int>(u16(at + 10));
      pcm.sample_rate = static_cast<int>(u32(at + 12));
    } else if (id == "data") {
      // The stated size is capped at the bytes present, so a cut-off file yields the samples it
      // has. Dividing by 2 drops an odd last byte.
      const std::size_t n = std::min(size, bytes.size() - at - 8) / 2;
      pcm.samples.resize(n);
      for (std::size_t i = 0; i < n; ++i) pcm.samples[i] = static_cast<std::int16_t>(u16(at + 8 + 2 * i));
      // The rate is still 0 if no format chunk came before the data, and samples without a format
      // are rejected.
      return pcm.sample_rate > 0 ? std::optional<Pcm>(pcm) : std::nullopt;
    }
    // Chunk bodies are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Inside single quotes the shell takes everything literally, so only a quote itself needs care: it
// closes the string, adds an escaped quote and reopens it. it's becomes 'it'\''s'.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `text` spoken by flite (its 16 kHz "slt" voice), converted by sox to `sample_rate` and `channels`;
// nullopt when either program is missing or fails. `dir` holds the files.
inline std::optional<Pcm> flite_speech(const std::string& text, const std::filesystem::path& dir,
                                       int sample_rate = 16000, int channels = 1) {
  // Counts up across calls, so later sentences in the same process do not overwrite earlier files.
  static int serial = 0;
  const auto spoken = dir / ("flite-" + std::to_string(++serial) + ".wav");
  const auto converted = dir / ("flite-" + std::to_string(serial) + "-" + std::to_string(sample_rate) + ".wav");
  const std::string cmd = "flite -voice slt -t " + shell_quote(text) + " -o " + shell_quote(spoken.string()) +
                          " && sox -q " + shell_quote(spoken.string()) + " -r " + std::to_string(sample_rate) + " -c " +
                          std::to_string(channels) + " " + shell_quote(converted.string());
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return read_wav(converted);
}

inline void append_silence(Pcm& pcm, double seconds) {
  // Whole frames are counted before multiplying by channels, so the interleaving stays aligned:
  // 0.25 s at 16000 Hz stereo adds 4000 * 2 = 8000 zeros.
  pcm.samples.resize(pcm.samples.size() + static_cast<std::size_t>(seconds * pcm.sample_rate) * pcm.channels, 0);
}

// Lower-case words with punctuation dropped (apostrophes kept).
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    std::string w;
    // Dropped characters join what surrounds them, so "well-known" becomes "wellknown". A token of
    // punctuation alone leaves nothing and is skipped below.
    for (unsigned char c : token) {
      if (std::isalnum(c) || c == '\'') w.push_back(static_cast<char>(std::tolower(c)));
    }
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// Word-level edit distance (substitutions, insertions, deletions) of `said` against `reference`.
inline std::size_t word_errors(const std::vector<std::string>& reference, const std::vector<std::string>& said) {
  // One row stands in for the whole edit table: after pass i, row[j] is the distance between the
  // first i reference words and the first j said words. For "a b" against "a c b" the rows go 0 1
  // 2 3, then 1 0 1 2, then 2 1 1 1, giving one insertion.
  std::vector<std::size_t> row(said.size() + 1);
  for (std::size_t j = 0; j <= said.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= said.size(); ++j) {
      // Saved before it is overwritten, because the next column needs the previous row's value as
      // its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == said[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[said.size()];
}

inline double word_error_rate(const std::string& reference, const std::string& said) {
  const auto ref = words_of(reference);
  // An empty reference scores 0 whatever was said. Insertions can push the rate above 1: one
  // reference word against three different ones gives 3.0.
  return ref.empty() ? 0.0 : static_cast<double>(word_errors(ref, words_of(said))) / static_cast<double>(ref.size());
}

// Where sound starts and ends (seconds) by frame energy: 10 ms frames within 35 dB of the loudest.
struct SoundSpan {
  double start = 0.0;
  double end = 0.0;
};
inline std::optional<SoundSpan> sound_span(const Pcm& pcm) {
  const std::size_t frame = static_cast<std::size_t>(pcm.sample_rate / 100) * pcm.channels;
  std::vector<double> energy;
  // A tail shorter than a frame is left out, so audio under 10 ms has no frames and gives nullopt.
  for (std::size_t at = 0; at + frame <= pcm.samples.size(); at += frame) {
    double e = 0.0;
    for (std::size_t i = at; i < at + frame; ++i) e += static_cast<double>(pcm.samples[i]) * pcm.samples[i];
    energy.push_back(e / static_cast<double>(frame));
  }
  if (energy.empty()) return std::nullopt;
  const double loudest = *std::max_element(energy.begin(), energy.end());
  // Pure digital silence would make the threshold 0 and let every frame count as sound.
  if (loudest <= 0.0) return std::nullopt;
  // The energies are mean squares, so decibels divide by 10: 10^(-3.5) is about 3.16e-4.
  const double threshold = loudest * 3.16e-4;  // -35 dB
  std::optional<SoundSpan> span;
  for (std::size_t i = 0; i < energy.size(); ++i) {
    if (energy[i] < threshold) continue;
    // The first loud frame fixes the start and later ones only extend the end, so pauses inside
    // speech stay in the span. Loud frames 3 and 7 give 0.03 to 0.08 s.
    if (!span) span = SoundSpan{static_cast<double>(i) * 0.01, 0.0};
    span->end = static_cast<double>(i + 1) * 0.01;
  }
  return span;
}

}  // namespace localcloud::testing
