/*
 * Speaks text through the eSpeak NG library and returns float samples at the engine's rate. A call
 * picks a voice and pitch setting, synthesises under one process-wide mutex, then converts and
 * resamples its own buffer outside the lock. The library starts on the first call that needs it,
 * be it a synthesis or an availability check.
 */
#include "hosted/speech_engine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <espeak-ng/speak_lib.h>
#include <samplerate.h>

#include "hosted/translation_engine.h"

namespace localcloud {
namespace {

// Above this pitch the voice is spoken with the synthesiser's higher-voiced variant.
constexpr double kHighVoiceHz = 165.0;

std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// The library's output rate, or 0 when it could not start. Called under library_mutex().
int library_rate() {
  // The static runs this once, so a failed start is remembered and not tried again. The DONT_EXIT
  // option keeps the library from ending the process when its voice data is missing.
  static const int rate = [] {
    const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    return r > 0 ? r : 0;
  }();
  return rate;
}

// The library delivers audio in pieces, and user_data is the buffer speak() passed to
// espeak_Synth(). Returning 0 asks it to continue.
int collect(short* wav, int count, espeak_EVENT* events) {
  if (wav && count > 0 && events && events->user_data) {
    auto* out = static_cast<std::vector<short>*>(events->user_data);
    out->insert(out->end(), wav, wav + count);
  }
  return 0;
}

}  // namespace

SpeechEngine::SpeechEngine(int sample_rate) : sample_rate_(sample_rate) {}

bool SpeechEngine::available() const {
  std::lock_guard lock(library_mutex());
  return library_rate() > 0;
}

std::string SpeechEngine::voice_for(const std::string& language) {
  static const std::map<std::string, std::string> voices = {{"eng", "en"}, {"spa", "es"}, {"cat", "ca"}, {"fra", "fr"},
                                                            {"por", "pt"}, {"ita", "it"}, {"deu", "de"}};
  const auto it = voices.find(language_code(language));
  return it == voices.end() ? std::string() : it->second;
}

// For example, 120 Hz gives setting 30. Pitches below 75 Hz end at 0 and those above 225 Hz at
// 100.
int SpeechEngine::pitch_setting(double pitch_hz) {
  // Measured on this synthesiser: setting 0 speaks near 75 Hz and each step adds about 1.5 Hz.
  const double setting = (pitch_hz - 75.0) / 1.5;
  return static_cast<int>(std::lround(std::clamp(setting, 0.0, 100.0)));
}

std::optional<SpokenText> SpeechEngine::speak(const std::string& text, const std::string& language,
                                              std::optional<double> pitch_hz) {
  const std::string base = voice_for(language);
  if (base.empty() || text.empty()) return std::nullopt;
  SpokenText spoken;
  const double hz = pitch_hz.value_or(kDefaultPitchHz);
  spoken.voice = hz > kHighVoiceHz ? base + "+f3" : base;
  // The variant itself speaks higher, so 60 Hz is taken off first: 200 Hz becomes 140 Hz, which is
  // setting 43.
  spoken.pitch = pitch_setting(hz > kHighVoiceHz ? hz - 60.0 : hz);
  spoken.sample_rate = sample_rate_;

  std::vector<short> pcm;
  int rate = 0;
  {
    std::lock_guard lock(library_mutex());
    rate = library_rate();
    if (rate == 0) return std::nullopt;
    // Callback, voice, pitch and rate are global to the library, so each call sets them under the
    // same lock that covers its synthesis.
    espeak_SetSynthCallback(collect);
    if (espeak_SetVoiceByName(spoken.voice.c_str()) != EE_OK) return std::nullopt;
    espeak_SetParameter(espeakPITCH, spoken.pitch, 0);
    espeak_SetParameter(espeakRATE, 165, 0);
    // The size includes the terminating zero. Output is synchronous, so pcm is complete when this
    // returns and no pointer to it is needed afterwards.
    if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &pcm) != EE_OK) {
      return std::nullopt;
    }
  }
  if (pcm.empty()) return std::nullopt;

  std::vector<float> in(pcm.size());
  src_short_to_float_array(pcm.data(), in.data(), static_cast<int>(pcm.size()));
  if (rate == sample_rate_) {
    spoken.samples = std::move(in);
    return spoken;
  }
  const double ratio = static_cast<double>(sample_rate_) / rate;
  // The spare 16 frames leave room for rounding, since output beyond the buffer would be cut off;
  // the final resize trims to what was produced.
  spoken.samples.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(in.size()) * ratio)) + 16);
  SRC_DATA data{};
  data.data_in = in.data();
  data.input_frames = static_cast<long>(in.size());
  data.data_out = spoken.samples.data();
  data.output_frames = static_cast<long>(spoken.samples.size());
  data.src_ratio = ratio;
  if (src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1) != 0) return std::nullopt;
  spoken.samples.resize(static_cast<std::size_t>(data.output_frames_gen));
  return spoken;
}

}  // namespace localcloud
