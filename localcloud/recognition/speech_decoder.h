#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace localcloud {

// A recognised word; times in seconds from the start of the utterance.
struct DecodedWord {
  std::string word;  // lower case, as the model's dictionary spells it
  double start_s = 0.0;
  double end_s = 0.0;
  double confidence = 1.0;  // the word's posterior, 0..1
};

// One speech recogniser (the Debian English model): decodes one utterance at a time from 16 kHz
// mono 16-bit samples. Loading the model takes a fraction of a second and tens of megabytes, so a
// decoder serves one connection for its whole life and is never made on an I/O thread.
// Thread safety: one thread at a time per object; live() may be read from any thread.
class SpeechDecoder {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr double kFrameS = 0.01;  // the model's frame step

  struct Model {
    std::filesystem::path acoustic;    // folder of the acoustic model
    std::filesystem::path language;    // n-gram language model
    std::filesystem::path dictionary;  // pronunciations
    // The English model that the Debian package installs.
    static Model english();
    [[nodiscard]] bool installed() const;
  };

  // Throws std::runtime_error when the model cannot be loaded.
  explicit SpeechDecoder(const Model& model = Model::english());
  ~SpeechDecoder();
  SpeechDecoder(const SpeechDecoder&) = delete;
  SpeechDecoder& operator=(const SpeechDecoder&) = delete;

  void start_utterance();
  void process(const std::int16_t* samples, std::size_t count);
  // The best words so far in the open utterance (confidence 1: no posterior exists yet).
  [[nodiscard]] std::vector<DecodedWord> partial();
  // Ends the utterance and gives its words with their posteriors; empty when none was open.
  std::vector<DecodedWord> finish();
  [[nodiscard]] bool in_utterance() const { return in_utterance_; }

  // Decoders alive in this process.
  static int live() { return live_.load(); }

 private:
  std::vector<DecodedWord> words(bool with_posteriors);

  struct Handle;
  Handle* handle_;
  bool in_utterance_ = false;
  static std::atomic<int> live_;
};

}  // namespace localcloud
