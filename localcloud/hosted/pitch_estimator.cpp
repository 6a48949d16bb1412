/*
 * Reads a WAV file into mono floats and estimates the pitch of a voice from such samples. The
 * estimator lowers the rate by averaging blocks, cuts the result into overlapping frames and skips
 * the quiet ones. It then finds the period of each remaining frame by correlating it with a
 * shifted copy of itself, and returns the median pitch. The functions keep no state between calls.
 */
#include "hosted/pitch_estimator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace localcloud {
namespace {

constexpr double kMinHz = 60.0;
constexpr double kMaxHz = 400.0;
// A frame of 40 ms holds 2.4 periods of the lowest pitch, so it still overlaps itself when shifted
// by the longest lag.
constexpr double kFrameS = 0.04;
constexpr double kHopS = 0.02;
constexpr double kMaxAnalysedSeconds = 60.0;
// A frame counts as voiced when its best normalised correlation reaches this.
constexpr double kVoicedCorrelation = 0.6;
// ...and it is no quieter than this share of the loudest frame's level.
constexpr double kLevelShare = 0.1;

// Reads up to four little-endian bytes; the caller must make sure they lie within the string. The
// cast to unsigned char keeps bytes above 0x7F from being sign-extended.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k])) << (8 * k);
  return v;
}

double rms(const float* x, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Best lag (fractional, by a parabola through the peak) and its normalised correlation.
std::pair<double, double> best_lag(const float* x, std::size_t n, std::size_t min_lag, std::size_t max_lag) {
  // One lag beyond each end of the range is computed too, because the peak test and the parabola
  // need both neighbours. This requires min_lag to be at least 1.
  std::vector<double> r(max_lag + 2, 0.0);
  for (std::size_t lag = min_lag - 1; lag <= max_lag + 1 && lag < n; ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i) {
      xy += static_cast<double>(x[i]) * x[i + lag];
      xx += static_cast<double>(x[i]) * x[i];
      yy += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    // Dividing by the energy of both overlapping parts makes the result independent of loudness
    // and of the shrinking overlap. A silent part gives 0.
    r[lag] = xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
  }
  // Within 90% of the best peak, the shortest lag wins: multiples of the period correlate as well.
  double top = 0.0;
  for (std::size_t lag = min_lag; lag <= max_lag; ++lag) top = std::max(top, r[lag]);
  for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
    // At 8000 Hz a 200 Hz voice peaks at lag 40 and again at 80; taking the first good peak avoids
    // reporting 100 Hz.
    if (r[lag] >= 0.9 * top && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
      const double denom = a - 2.0 * b + c;
      // Neighbours 0.8 and 0.7 around a peak of 0.9 give a shift of about -0.17, so lag 40 becomes
      // 39.83.
      const double shift = denom != 0.0 ? std::clamp(0.5 * (a - c) / denom, -0.5, 0.5) : 0.0;
      return {static_cast<double>(lag) + shift, b};
    }
  }
  // Lag 0 tells the caller that the frame has no usable peak.
  return {0.0, 0.0};
}

}  // namespace

std::optional<AudioClip> read_wav(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  // These stay 0 until a "fmt " chunk is read, so a "data" chunk that comes first is rejected by
  // the format test below.
  int format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    const std::uint64_t size = le(b, at + 4, 4);
    const std::size_t body = at + 8;
    // The loop condition guarantees that body is within the file, so the subtraction cannot wrap.
    if (size > b.size() - body) return std::nullopt;
    if (id == "fmt ") {
      if (size < 16) return std::nullopt;
      format = static_cast<int>(le(b, body, 2));
      channels = static_cast<int>(le(b, body + 2, 2));
      rate = le(b, body + 4, 4);
      bits = static_cast<int>(le(b, body + 14, 2));
      // WAVE_FORMAT_EXTENSIBLE keeps the real format in its sub-format's first two bytes.
      if (format == 0xFFFE && size >= 26) format = static_cast<int>(le(b, body + 24, 2));
    } else if (id == "data") {
      const bool pcm16 = format == 1 && bits == 16;
      const bool float32 = format == 3 && bits == 32;
      if ((!pcm16 && !float32) || channels < 1 || channels > 16 || rate == 0 || rate > 384000) return std::nullopt;
      const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
      // Integer division drops an incomplete frame at the end.
      const std::size_t frames = size / frame;
      AudioClip clip;
      clip.sample_rate = static_cast<int>(rate);
      clip.samples.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) {
          const std::size_t p = body + f * frame + static_cast<std::size_t>(c) * (bits / 8);
          sum += pcm16 ? static_cast<double>(static_cast<std::int16_t>(le(b, p, 2))) / 32768.0
                       : static_cast<double>(std::bit_cast<float>(le(b, p, 4)));
        }
        clip.samples[f] = static_cast<float>(sum / channels);
      }
      return clip;
    }
    // Chunks are padded to an even length and the size leaves out the pad byte: a 5-byte chunk
    // advances by 6.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<double> estimate_pitch_hz(const std::vector<float>& input, int input_rate) {
  if (input_rate <= 0) return std::nullopt;
  // Voice pitch needs no more than 8 kHz; averaging blocks down to it keeps long samples cheap.
  const int factor = std::max(1, input_rate / 8000);
  // Input at 44100 Hz gets factor 5 and is analysed at 8820 Hz; below 16000 Hz the factor is 1 and
  // the samples are used as they are.
  const int sample_rate = input_rate / factor;
  // A minute of voice is plenty; a longer upload is not worth the time of the request it came with.
  const std::size_t usable = std::min(input.size(), static_cast<std::size_t>(kMaxAnalysedSeconds * input_rate));
  std::vector<float> samples(usable / static_cast<std::size_t>(factor));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double sum = 0.0;
    for (int k = 0; k < factor; ++k) sum += input[i * static_cast<std::size_t>(factor) + static_cast<std::size_t>(k)];
    samples[i] = static_cast<float>(sum / factor);
  }
  const auto frame = static_cast<std::size_t>(kFrameS * sample_rate);
  const auto hop = std::max<std::size_t>(1, static_cast<std::size_t>(kHopS * sample_rate));
  const auto min_lag = std::max<std::size_t>(2, static_cast<std::size_t>(sample_rate / kMaxHz));
  const auto max_lag = static_cast<std::size_t>(sample_rate / kMinHz);
  // At 8000 Hz a frame is 320 samples, the hop 160 and the lags run from 20 to 133. The second
  // test rejects rates so low that the lags do not fit in a frame.
  if (samples.size() < frame || max_lag + 2 >= frame) return std::nullopt;

  // A first pass finds the loudest frame, so the threshold follows the recording's own level: with
  // a loudest frame of 0.2, frames under 0.02 are skipped.
  double loudest = 0.0;
  for (std::size_t at = 0; at + frame <= samples.size(); at += hop)
    loudest = std::max(loudest, rms(&samples[at], frame));
  if (loudest < 1e-4) return std::nullopt;

  std::vector<double> pitches;
  for (std::size_t at = 0; at + frame <= samples.size(); at += hop) {
    if (rms(&samples[at], frame) < kLevelShare * loudest) continue;
    const auto [lag, correlation] = best_lag(&samples[at], frame, min_lag, max_lag);
    if (lag > 0.0 && correlation >= kVoicedCorrelation) pitches.push_back(sample_rate / lag);
  }
  if (pitches.empty()) return std::nullopt;
  // The median keeps a few misjudged frames from moving the result. For an even count this picks
  // the upper of the two middle values.
  std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2), pitches.end());
  return pitches[pitches.size() / 2];
}

}  // namespace localcloud
