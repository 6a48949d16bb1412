/*
 * Turns one stream of 16-bit audio into JSON recognition messages. feed() mixes the channels to
 * mono, converts them to the model's rate and cuts them into 10 ms frames; each frame is judged
 * loud or quiet, and that opens a phrase, feeds the decoder or closes the phrase. Messages go into
 * a list that the caller gets back. All times come from counting frames since the stream began, so
 * a frame that is skipped would shift every later timestamp. Nothing here locks: one thread at a
 * time may use a recogniser.
 */
#include "recognition/live_recognizer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <samplerate.h>

#include "common/text.h"
#include "recognition/recognition_script.h"

namespace localcloud {
namespace {

constexpr std::size_t kFrameSamples = SpeechDecoder::kSampleRate / 100;  // 10 ms
constexpr double kFrameS = 0.01;
// 25 frames are 0.25 s, kept while no phrase is open and decoded first when one starts.
constexpr std::size_t kLeadInFrames = 25;           // speech starts a little before it is loud
constexpr int kOnsetFrames = 3;                     // loud frames in a row that start a phrase
constexpr std::size_t kInterimEveryFrames = 30;     // 0.3 s
constexpr std::size_t kLongestPhraseFrames = 1500;  // a phrase without a pause ends after 15 s
// A lower bound for loudness, relative to full scale: in a very quiet room, faint sounds under -50
// dB still do not count as speech.
constexpr double kQuietestSpeechDb = -50.0;
constexpr double kAboveNoiseDb = 12.0;
// Noise crosses zero on about every other sample; speech, even its hissing sounds, far less often.
constexpr double kNoiseCrossingRate = 0.3;
// Longer "words" are dropped when a phrase closes.
constexpr double kLongestWordS = 1.5;

// Accepts plain digits, so "", "-5" and "1.5" give nothing. At most six of them keeps std::stoi
// within range.
std::optional<std::chrono::milliseconds> millis_of(const std::string& text) {
  if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return std::chrono::milliseconds(std::stoi(text));
}

bool flag_of(const std::string& text, bool fallback) {
  const std::string v = ascii_lower(text);
  if (v == "true") return true;
  if (v == "false") return false;
  return fallback;
}

}  // namespace

ListenOptions ListenOptions::from_query(const std::vector<std::pair<std::string, std::string>>& query, int sample_rate,
                                        int channels) {
  ListenOptions o;
  o.sample_rate = sample_rate;
  o.channels = channels;
  for (const auto& [key, value] : query) {
    if (key == "interim_results") o.interim_results = flag_of(value, o.interim_results);
    if (key == "punctuate") o.punctuate = flag_of(value, o.punctuate);
    if (key == "vad_events") o.vad_events = flag_of(value, o.vad_events);
    // An unreadable value here switches the message off, whereas an unreadable "endpointing" below
    // keeps the default.
    if (key == "utterance_end_ms") o.utterance_end = millis_of(value);
    if (key == "endpointing") {
      if (ascii_lower(value) == "false") {
        o.endpointing.reset();
      } else if (const auto ms = millis_of(value)) {
        // Shorter gaps than this lie inside words, between their sounds.
        o.endpointing = std::max(*ms, std::chrono::milliseconds(100));
      }
    }
  }
  return o;
}

// Streaming conversion of the connection's rate to the model's.
struct LiveRecognizer::Resampler {
  explicit Resampler(int from_rate) : ratio(static_cast<double>(SpeechDecoder::kSampleRate) / from_rate) {
    int error = 0;
    state = src_new(SRC_SINC_FASTEST, 1, &error);
    if (state == nullptr) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
  }
  ~Resampler() { src_delete(state); }

  std::vector<float> convert(std::vector<float>& in) {
    // Room for the expected output plus some slack, as a call may return more than the exact
    // share: with a ratio of 0.5, 320 samples get 160 + 64 = 224 places.
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(in.size()) * ratio) + 64);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = ratio;
    // More audio follows, so the converter keeps its filter history between calls and blocks join
    // without a click. A call may therefore give fewer samples than the ratio suggests, and the
    // output is cut to the count reported.
    data.end_of_input = 0;
    if (src_process(state, &data) != 0) return {};
    out.resize(static_cast<std::size_t>(data.output_frames_gen));
    return out;
  }

  double ratio;
  SRC_STATE* state = nullptr;
};

LiveRecognizer::LiveRecognizer(ListenOptions options, const SpeechDecoder::Model& model)
    : options_(options), decoder_(model) {
  // Both values are divisors later on, so zero or less becomes 1. This has to come before the
  // resampler computes its ratio.
  options_.sample_rate = std::max(1, options_.sample_rate);
  options_.channels = std::max(1, options_.channels);
  if (options_.sample_rate != SpeechDecoder::kSampleRate)
    resampler_ = std::make_unique<Resampler>(options_.sample_rate);
  frame_.reserve(kFrameSamples);
}

LiveRecognizer::~LiveRecognizer() = default;

// Blocks may be cut anywhere, even inside a sample; the incomplete rest waits in pending_. In
// stereo a set of samples takes 4 bytes, so 10 bytes give 2 sets and leave 2 bytes for the next
// call.
std::vector<nlohmann::json> LiveRecognizer::feed(const unsigned char* data, std::size_t size) {
  std::vector<nlohmann::json> out;
  const std::size_t frame_bytes = 2 * static_cast<std::size_t>(options_.channels);
  pending_.append(reinterpret_cast<const char*>(data), size);
  const std::size_t frames = pending_.size() / frame_bytes;
  if (frames == 0) return out;
  std::vector<float> mono(frames);
  const auto* bytes = reinterpret_cast<const unsigned char*>(pending_.data());
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (int c = 0; c < options_.channels; ++c) {
      const std::size_t at = f * frame_bytes + 2 * static_cast<std::size_t>(c);
      // Low byte first; the cast to 16 bits restores the sign, so FF FF becomes -1 and not 65535.
      // Dividing the sum by the channel count keeps the mix within -1 to 1.
      sum += static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8)) / 32768.0;
    }
    mono[f] = static_cast<float>(sum / options_.channels);
  }
  pending_.erase(0, frames * frame_bytes);
  if (resampler_) {
    const std::vector<float> converted = resampler_->convert(mono);
    take_model_samples(converted.data(), converted.size(), out);
  } else {
    take_model_samples(mono.data(), mono.size(), out);
  }
  return out;
}

// Closes the open phrase without waiting for a pause; with none open the result is empty. Samples
// short of a full frame stay in frame_ and count towards the next audio.
std::vector<nlohmann::json> LiveRecognizer::finalize() {
  std::vector<nlohmann::json> out;
  if (in_phrase_) close_phrase(false, true, out);
  return out;
}

void LiveRecognizer::take_model_samples(const float* samples, std::size_t count, std::vector<nlohmann::json>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    // Conversion can overshoot full scale, and 1.0 itself maps to 32768, one more than 16 bits
    // hold. Without the clamp such peaks would wrap round to the opposite sign.
    const float clamped = std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f);
    frame_.push_back(static_cast<std::int16_t>(std::lround(clamped)));
    ++samples_;
    if (frame_.size() == kFrameSamples) {
      take_frame(out);
      frame_.clear();
    }
  }
}

// Measures loudness and zero crossings of one full frame, then either waits for an onset or
// continues the open phrase.
void LiveRecognizer::take_frame(std::vector<nlohmann::json>& out) {
  double energy = 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < frame_.size(); ++i) {
    const double x = frame_[i] / 32768.0;
    energy += x * x;
    if (i > 0 && (frame_[i] >= 0) != (frame_[i - 1] >= 0)) ++crossings;
  }
  energy /= static_cast<double>(frame_.size());
  // Digital silence has no logarithm, so anything up to 1e-10 counts as -100 dB. A mean square of
  // 0.25 gives about -6 dB.
  const double db = energy > 1e-10 ? 10.0 * std::log10(energy) : -100.0;
  const double crossing_rate = static_cast<double>(crossings) / static_cast<double>(frame_.size() - 1);
  // The floor drops at once to a quieter frame and rises slowly (seconds), so the pauses between
  // words keep it at the room's level while steady noise lifts it.
  noise_floor_db_ = db < noise_floor_db_ ? db : noise_floor_db_ + (db - noise_floor_db_) * 0.002;
  // With a noise floor of -60 dB a frame must reach -48 dB; with a floor of -80 dB the fixed limit
  // of -50 dB applies.
  const bool loud = db >= std::max(kQuietestSpeechDb, noise_floor_db_ + kAboveNoiseDb);
  // `frame` is this frame's index, while frames_ already includes it; the time sums below rely on
  // that difference of one.
  const std::size_t frame = frames_++;

  if (!in_phrase_) {
    // The current frame goes in too, so open_phrase() decodes it with the rest and this branch can
    // return without calling the decoder.
    lead_in_.push_back(frame_);
    if (lead_in_.size() > kLeadInFrames) lead_in_.pop_front();
    loud_run_ = loud ? loud_run_ + 1 : 0;
    if (loud_run_ >= kOnsetFrames) {
      // Opening resets the loudness counters, so this frame is counted afterwards.
      open_phrase(out);
      last_loud_frame_ = frame;
      ++loud_frames_;
      crossing_sum_ += crossing_rate;
    } else if (options_.utterance_end && last_word_end_ &&
               static_cast<double>(frames_) * kFrameS - *last_word_end_ >=
                   std::chrono::duration<double>(*options_.utterance_end).count()) {
      // Sent once per last word: with a word ending at 2.0 s and a limit of 1000 ms it goes out at
      // about 3.0 s, provided no phrase is open then. Clearing the time prevents a repeat.
      out.push_back({{"type", "UtteranceEnd"}, {"channel", {0, 1}}, {"last_word_end", *last_word_end_}});
      last_word_end_.reset();
    }
    return;
  }

  decoder_.process(frame_.data(), frame_.size());
  ++phrase_frames_;
  if (loud) {
    last_loud_frame_ = frame;
    ++loud_frames_;
    crossing_sum_ += crossing_rate;
  }
  // Averages the loud frames alone, since the quiet background between words would otherwise raise
  // the rate.
  const bool noise_like = loud_frames_ > 0 && crossing_sum_ / static_cast<double>(loud_frames_) > kNoiseCrossingRate;
  if (++frames_since_interim_ >= kInterimEveryFrames) {
    frames_since_interim_ = 0;
    if (options_.interim_results && !noise_like) {
      const auto words = decoder_.partial();
      if (!words.empty()) out.push_back(results(words, false, false));
    }
  }
  // Counted from the last loud frame: a setting of 500 ms closes the phrase at the fiftieth quiet
  // frame in a row.
  const double silence_s = static_cast<double>(frame - last_loud_frame_) * kFrameS;
  if (options_.endpointing && silence_s >= std::chrono::duration<double>(*options_.endpointing).count()) {
    close_phrase(true, false, out);
  } else if (phrase_frames_ >= kLongestPhraseFrames) {
    // Cut for length and not at a pause, so speech_final is false. If the speaker is still loud
    // the next phrase opens at once, without a new run of onset frames.
    close_phrase(false, false, out);
    if (loud) open_phrase(out);
  }
}

void LiveRecognizer::open_phrase(std::vector<nlohmann::json>& out) {
  in_phrase_ = true;
  const std::size_t lead = lead_in_.size();
  // With frames_ at 100 and 25 frames of lead-in, the phrase starts at frame 75, or 0.75 s. After
  // a cut for length the lead-in is empty and the phrase starts with the current frame, hence the
  // minimum of 1.
  phrase_first_sample_ = (frames_ - std::max<std::size_t>(lead, 1)) * kFrameSamples;
  decoder_.start_utterance();
  for (const auto& f : lead_in_) decoder_.process(f.data(), f.size());
  if (lead == 0) decoder_.process(frame_.data(), frame_.size());
  phrase_frames_ = std::max<std::size_t>(lead, 1);
  lead_in_.clear();
  loud_frames_ = 0;
  crossing_sum_ = 0.0;
  frames_since_interim_ = 0;
  if (options_.vad_events) {
    // Points at the first loud frame, not at the lead-in: with frames_ at 100 and a run of 3 it is
    // 0.97 s. The run is 0 when a long phrase was cut, and then the current frame counts.
    const double onset = static_cast<double>(frames_ - static_cast<std::size_t>(std::max(loud_run_, 1))) * kFrameS;
    out.push_back({{"type", "SpeechStarted"}, {"channel", {0}}, {"timestamp", onset}});
  }
  loud_run_ = 0;
}

void LiveRecognizer::close_phrase(bool speech_final, bool from_finalize, std::vector<nlohmann::json>& out) {
  // finish() comes before the noise check, so the utterance begun in open_phrase() is ended even
  // if its words are then thrown away.
  std::vector<DecodedWord> words = decoder_.finish();
  in_phrase_ = false;
  const bool noise_like = loud_frames_ == 0 || crossing_sum_ / static_cast<double>(loud_frames_) > kNoiseCrossingRate;
  if (noise_like) words.clear();
  std::erase_if(words, [](const DecodedWord& w) { return w.end_s - w.start_s > kLongestWordS; });
  nlohmann::json message = results(words, true, speech_final);
  if (from_finalize) message["from_finalize"] = true;
  // A final message goes out even when no words are left, so the client still learns that the
  // phrase ended.
  out.push_back(std::move(message));
  if (!words.empty()) {
    // The decoder counts from the start of the phrase; adding that start gives stream time. A
    // phrase without words leaves the earlier value in place.
    last_word_end_ = static_cast<double>(phrase_first_sample_) / SpeechDecoder::kSampleRate + words.back().end_s;
  }
}

// Builds an interim or final message, shifting word times to stream time: in a phrase that starts
// at 0.75 s, a word at 0.30 s is reported at 1.05 s.
nlohmann::json LiveRecognizer::results(const std::vector<DecodedWord>& words, bool is_final, bool speech_final) const {
  const double base = static_cast<double>(phrase_first_sample_) / SpeechDecoder::kSampleRate;
  std::vector<ScriptWord> timed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    ScriptWord w;
    w.word = words[i].word;
    w.start = base + words[i].start_s;
    w.end = base + words[i].end_s;
    w.confidence = words[i].confidence;
    if (options_.punctuate) {
      w.punctuated_word = w.word;
      if (i == 0 || w.word == "i" || w.word.rfind("i'", 0) == 0) {
        w.punctuated_word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w.punctuated_word[0])));
      }
      if (is_final && speech_final && i + 1 == words.size()) w.punctuated_word += '.';
    }
    timed.push_back(std::move(w));
  }
  nlohmann::json message = results_message(timed, is_final, speech_final);
  message["start"] = base;
  // Covers the whole phrase, with its lead-in and the silence that closed it, and so usually runs
  // past the last word.
  message["duration"] = static_cast<double>(phrase_frames_) * kFrameS;
  return message;
}

}  // namespace localcloud
