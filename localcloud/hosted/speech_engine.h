#pragma once

#include <optional>
#include <string>
#include <vector>

namespace localcloud {

// One synthesised utterance at the stream's rate, and how it was made.
struct SpokenText {
  std::vector<float> samples;  // mono float in [-1, 1]
  int sample_rate = 0;
  std::string voice;  // the synthesiser's voice name, e.g. "es" or "es+f3"
  int pitch = 0;      // the synthesiser's base pitch setting, 0..100
};

// Text to speech with the formant synthesiser library installed on this machine, resampled to
// `sample_rate`. The speaking voice follows a pitch in Hz (a user's own, estimated from their voice
// sample): a high voice also gets the synthesiser's higher-voiced variant.
// Thread safety: any thread; the library keeps one global state, so calls run one at a time.
class SpeechEngine {
 public:
  static constexpr const char* kName = "espeak-ng";
  // Used when no pitch of the user is known.
  static constexpr double kDefaultPitchHz = 120.0;

  explicit SpeechEngine(int sample_rate);

  // False when the library could not start (no voice data on this machine).
  [[nodiscard]] bool available() const;
  // The synthesiser's voice for a language (a name or code as language_code() takes), "" if none.
  [[nodiscard]] static std::string voice_for(const std::string& language);
  // The synthesiser's pitch setting (0..100) that speaks at about `pitch_hz`.
  [[nodiscard]] static int pitch_setting(double pitch_hz);

  // Nullopt when the language has no voice or synthesis failed.
  std::optional<SpokenText> speak(const std::string& text, const std::string& language,
                                  std::optional<double> pitch_hz = std::nullopt);

 private:
  int sample_rate_;
};

}  // namespace localcloud
