#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/speech_speed.h"
#include "engine/net/http_client.h"

namespace tolkaris::engine {

// The speech of one text as the player reads it, at the pace the catch-up asks for: wraps a speech
// stream (float32 little-endian mono) and gives the same format, played `rate()` times faster at
// the same pitch. While `trim()` holds, the synthesiser's silence before the first and after the
// last sound is cut to a short margin; silence inside the speech is never cut.
//
// Silence is held back until sound follows it (at most HOLD_S, so a long inner pause streams on),
// since only the end of the stream tells a trailing pause from an inner one.
// Thread safety: read() from one thread (the player's); close() from any thread.
class PacedSpeech final : public net::HttpStream {
 public:
  struct Pace {
    std::function<double()> rate;  // asked before each block is processed; empty: 1
    std::function<bool()> trim;    // empty: never trim
  };

  static constexpr float SILENCE_LEVEL = 0.004F;  // about -48 dBFS
  static constexpr double LEAD_KEEP_S = 0.04;
  static constexpr double TAIL_KEEP_S = 0.08;
  static constexpr double HOLD_S = 1.0;
  static constexpr std::size_t INNER_BLOCK_BYTES = 8192;

  PacedSpeech(std::unique_ptr<net::HttpStream> inner, int sample_rate, Pace pace);
  ~PacedSpeech() override = default;
  PacedSpeech(const PacedSpeech&) = delete;
  PacedSpeech& operator=(const PacedSpeech&) = delete;

  [[nodiscard]] long status() const override { return inner_->status(); }
  [[nodiscard]] const std::string& reason() const override { return inner_->reason(); }
  [[nodiscard]] const net::HeaderList& headers() const override { return inner_->headers(); }
  std::size_t read(char* buffer, std::size_t capacity) override;
  void close() override { inner_->close(); }

  // Seconds of the source speech taken in so far (before the speed change).
  [[nodiscard]] double consumed_s() const { return static_cast<double>(consumed_) / sample_rate_; }

 private:
  // Pulls one block from the inner stream through trimming and the speed change; false at the end.
  bool pull();
  void feed(const float* samples, std::size_t count);
  // Queues samples for the speed change of the current block.
  void emit(const float* samples, std::size_t count);
  void finish();

  std::unique_ptr<net::HttpStream> inner_;
  const int sample_rate_;
  Pace pace_;
  SpeechSpeed speed_;

  std::vector<char> block_;
  std::string carry_;         // bytes of a sample split between two inner reads
  std::vector<float> held_;   // trailing silence not yet known to be inner
  std::vector<float> batch_;  // samples of the current block bound for the speed change
  std::size_t lead_silence_ = 0;
  bool heard_sound_ = false;
  bool ended_ = false;
  std::size_t consumed_ = 0;
  std::vector<float> sped_;
  std::size_t sped_at_ = 0;  // bytes of sped_ already handed out
};

}  // namespace tolkaris::engine
