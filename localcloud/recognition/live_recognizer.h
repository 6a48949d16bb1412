#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/speech_decoder.h"

namespace localcloud {

// What a connection asked for in its query, as far as live recognition reads it.
struct ListenOptions {
  int sample_rate = 16000;
  int channels = 1;
  bool interim_results = false;
  bool punctuate = false;
  // Silence after speech that ends a phrase with a final result; none: only a long phrase, a
  // "Finalize" or the end of the stream ends one.
  std::optional<std::chrono::milliseconds> endpointing = std::chrono::milliseconds(300);
  // A gap after the last word that is announced with an "UtteranceEnd" message.
  std::optional<std::chrono::milliseconds> utterance_end;
  bool vad_events = false;  // "SpeechStarted" messages at the start of speech

  // `endpointing` (milliseconds or "false"), `utterance_end_ms`, `interim_results`, `punctuate`
  // and `vad_events`; missing or unreadable values keep their defaults.
  static ListenOptions from_query(const std::vector<std::pair<std::string, std::string>>& query, int sample_rate,
                                  int channels);
};

// Live recognition of one connection: takes its 16-bit PCM as it arrives, resamples it to the
// model's rate, finds stretches of speech with a level detector that follows the noise floor,
// decodes each stretch and answers with the messages of the streaming protocol: interim results
// every 0.3 s of speech, a final result once the endpointing silence has passed, "SpeechStarted"
// and "UtteranceEnd" when asked for. Word times are on the connection's audio clock.
// Making one loads a decoder (slow); feed it off any I/O thread.
// Thread safety: one thread at a time.
class LiveRecognizer {
 public:
  explicit LiveRecognizer(ListenOptions options, const SpeechDecoder::Model& model = SpeechDecoder::Model::english());
  ~LiveRecognizer();
  LiveRecognizer(const LiveRecognizer&) = delete;
  LiveRecognizer& operator=(const LiveRecognizer&) = delete;

  // Little-endian interleaved samples, in any split (even mid-sample); the messages due now.
  std::vector<nlohmann::json> feed(const unsigned char* data, std::size_t size);
  // Ends the open phrase now (a "Finalize" or the end of the stream): its final result, if any.
  std::vector<nlohmann::json> finalize();

  // Seconds of audio taken so far.
  [[nodiscard]] double audio_seconds() const { return static_cast<double>(samples_) / SpeechDecoder::kSampleRate; }

 private:
  void take_model_samples(const float* samples, std::size_t count, std::vector<nlohmann::json>& out);
  void take_frame(std::vector<nlohmann::json>& out);
  void open_phrase(std::vector<nlohmann::json>& out);
  void close_phrase(bool speech_final, bool from_finalize, std::vector<nlohmann::json>& out);
  nlohmann::json results(const std::vector<DecodedWord>& words, bool is_final, bool speech_final) const;

  ListenOptions options_;
  SpeechDecoder decoder_;
  struct Resampler;
  std::unique_ptr<Resampler> resampler_;

  std::string pending_;                            // bytes of a frame cut by a message boundary
  std::vector<std::int16_t> frame_;                // the model-rate frame being filled
  std::deque<std::vector<std::int16_t>> lead_in_;  // the frames just before speech began
  std::size_t samples_ = 0;                        // model-rate samples taken
  std::size_t frames_ = 0;                         // whole frames taken
  double noise_floor_db_ = -70.0;
  int loud_run_ = 0;

  bool in_phrase_ = false;
  std::size_t phrase_first_sample_ = 0;
  std::size_t phrase_frames_ = 0;
  std::size_t last_loud_frame_ = 0;
  std::size_t loud_frames_ = 0;
  double crossing_sum_ = 0.0;  // zero-crossing rates of the phrase's loud frames
  std::size_t frames_since_interim_ = 0;
  std::string last_interim_;
  std::optional<double> last_word_end_;  // of the words sent since the last UtteranceEnd
};

}  // namespace localcloud
