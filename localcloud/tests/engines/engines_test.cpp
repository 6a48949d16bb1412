// The open engines behind the stand-ins: the translator pipelines, the synthesiser, the pitch of a
// voice sample, and recognition that follows the speech it hears. All run the real engines.
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "hosted/pitch_estimator.h"
#include "hosted/speech_engine.h"
#include "hosted/speech_synth.h"
#include "hosted/translation_engine.h"
#include "recognition/recognition_script.h"
#include "recognition/speech_follower.h"

namespace localcloud {
namespace {

// A voiced-like signal: a fundamental and falling harmonics, as a larynx gives.
std::vector<float> voiced(double hz, int rate, double seconds, double amplitude = 0.3) {
  // Adds six harmonics, the h-th at 1/h of the fundamental's strength. Their weights sum to 2.45,
  // so dividing by 2.5 keeps every sample below `amplitude`, and the later conversion to 16 bits
  // can't overflow.
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * M_PI * hz * h * static_cast<double>(i) / rate) / h;
    out[i] = static_cast<float>(amplitude * v / 2.5);
  }
  return out;
}

// Writes the lowest `bytes` bytes of `v`, least significant first, as WAV fields and 16-bit
// samples need: 8000 in four bytes becomes 40 1F 00 00 in hex.
std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int k = 0; k < bytes; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  return s;
}

// Builds a 44-byte header followed by 16-bit PCM, with each mono sample repeated for every
// channel. Samples must lie within -1 to 1, or the conversion to 16 bits goes out of range.
std::string wav16(const std::vector<float>& mono, int rate, int channels) {
  std::string data;
  for (const float x : mono) {
    for (int c = 0; c < channels; ++c) data += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767)), 2);
  }
  // The RIFF size leaves out the first 8 bytes of the file, hence 36 header bytes plus the data.
  // The byte rate and the frame size both count 2 bytes per sample and channel.
  return "RIFF" + le(static_cast<std::uint32_t>(36 + data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
         le(static_cast<std::uint32_t>(channels), 2) + le(static_cast<std::uint32_t>(rate), 4) +
         le(static_cast<std::uint32_t>(rate * channels * 2), 4) + le(static_cast<std::uint32_t>(channels * 2), 2) +
         le(16, 2) + "data" + le(static_cast<std::uint32_t>(data.size()), 4) + data;
}

// Full names, padded codes and "Auto-detect" all have to lead to the same pair. An unknown
// language, or text shaped like a path, gives no pair rather than a made-up name.
TEST(LanguageNames, InterfaceNamesAndCodesMapToPairs) {
  TranslationEngine engine;
  EXPECT_EQ(language_code("Spanish"), "spa");
  EXPECT_EQ(language_code(" es "), "spa");
  EXPECT_EQ(language_code("Auto-detect"), "");
  EXPECT_EQ(engine.pair_for("English", "Spanish"), "eng-spa");
  EXPECT_EQ(engine.pair_for("Auto-detect", "es"), "eng-spa");  // the stand-ins hear English
  EXPECT_EQ(engine.pair_for("French", "Spanish"), "fr-es");    // an older pair with two-letter codes
  EXPECT_EQ(engine.pair_for("English", "English"), std::nullopt);
  EXPECT_EQ(engine.pair_for("English", "Klingon"), std::nullopt);
  EXPECT_EQ(engine.pair_for("English", "../../etc/passwd"), std::nullopt);
}

TEST(TranslationEngine, TranslatesEachTextOnceThroughOneLongLivedPipeline) {
  TranslationEngine engine;
  const auto first = engine.translate("English", "Spanish", "Good morning everyone, thank you for joining.");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("Buenos días"), std::string::npos) << *first;
  // Each answer belongs to its own text: a pipeline that fell one text behind would answer the previous one.
  const auto second = engine.translate("English", "Spanish", "Please ask your questions at the end.");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->find("Buenos"), std::string::npos) << *second;
  EXPECT_NE(second->find("al final"), std::string::npos) << *second;
  // The stream format's reserved characters and line breaks pass as plain text.
  const auto odd = engine.translate("English", "Spanish", "The price [a] is $5 / <b> @home {x} \\ ok\nnext line");
  ASSERT_TRUE(odd.has_value());
  // The pieces are looked for one by one, since the words around them are translated and may move.
  for (const char* kept : {"$5", "<b>", "{x}", "@", "\\"}) EXPECT_NE(odd->find(kept), std::string::npos) << *odd;
  // Asking for the first text again after two others shows that the answers still line up with the
  // questions.
  const auto again = engine.translate("English", "Spanish", "Good morning everyone, thank you for joining.");
  EXPECT_EQ(again, first);
}

TEST(TranslationEngine, StopIsIdempotentAndLaterCallsFailFast) {
  TranslationEngine engine;
  // Asserted first, so that the empty answer after the stop can't come from a pair that never
  // worked.
  ASSERT_TRUE(engine.warm_up("English", "Catalan"));
  engine.stop();
  engine.stop();
  EXPECT_EQ(engine.translate("English", "Catalan", "Hello."), std::nullopt);
}

// The 3% tolerance is 2.55 Hz at 85 Hz and 7.8 Hz at 260 Hz, far too tight for an estimate that
// lands an octave too high or too low to pass.
TEST(PitchEstimator, FindsTheFundamentalAtCommonRates) {
  for (const int rate : {16000, 24000, 48000}) {
    for (const double hz : {85.0, 120.0, 180.0, 260.0}) {
      const auto found = estimate_pitch_hz(voiced(hz, rate, 1.0), rate);
      ASSERT_TRUE(found.has_value()) << hz << " Hz at " << rate;
      EXPECT_NEAR(*found, hz, hz * 0.03) << rate;
    }
  }
}

TEST(PitchEstimator, SilenceAndNoiseHaveNoPitch) {
  EXPECT_EQ(estimate_pitch_hz(std::vector<float>(24000, 0.0f), 24000), std::nullopt);
  // The fixed seed gives the same noise on each run, so the result doesn't vary by chance.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<float> noise(24000);
  for (auto& x : noise) x = u(rng);
  EXPECT_EQ(estimate_pitch_hz(noise, 24000), std::nullopt);
  EXPECT_EQ(estimate_pitch_hz({}, 24000), std::nullopt);
}

TEST(ReadWav, ReadsPcmAndRefusesWhatIsNotAWholeFile) {
  const std::string stereo = wav16(voiced(150.0, 16000, 0.5), 16000, 2);
  const auto clip = read_wav(stereo);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->sample_rate, 16000);
  // Half a second at 16000 Hz is 8000 frames. The stereo file holds 16000 values, so the reader
  // has to return one sample per frame, not one per channel.
  EXPECT_EQ(clip->samples.size(), 8000u);
  EXPECT_NEAR(*estimate_pitch_hz(clip->samples, clip->sample_rate), 150.0, 5.0);

  // The header still announces 32000 bytes of data while only 31900 follow.
  EXPECT_EQ(read_wav(stereo.substr(0, stereo.size() - 100)), std::nullopt);  // data chunk cut short
  EXPECT_EQ(read_wav("not a wave file at all"), std::nullopt);
  std::string eight_bit = stereo;
  // Offset 34 is the low byte of the field; its high byte is already zero, so this one write turns
  // 16 into 8.
  eight_bit[34] = 8;  // bits per sample
  EXPECT_EQ(read_wav(eight_bit), std::nullopt);
}

// Speaks one sentence for two target pitches and measures the result with the same estimator the
// tests above check. The higher target also selects another voice variant, "es+f3" instead of
// "es".
TEST(SpeechEngine, SpeaksTheLanguageAtTheStreamRateWithTheUsersPitch) {
  SpeechEngine engine(kSpeechSampleRate);
  ASSERT_TRUE(engine.available());
  const auto low = engine.speak("Buenos días a todos, gracias por venir.", "Spanish", 95.0);
  const auto high = engine.speak("Buenos días a todos, gracias por venir.", "Spanish", 230.0);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->voice, "es");
  EXPECT_EQ(high->voice, "es+f3");
  EXPECT_EQ(low->sample_rate, kSpeechSampleRate);
  const double seconds = static_cast<double>(low->samples.size()) / kSpeechSampleRate;
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 6.0);
  // Two users' samples give audibly different voices: the spoken pitch follows theirs.
  const double low_hz = *estimate_pitch_hz(low->samples, kSpeechSampleRate);
  const double high_hz = *estimate_pitch_hz(high->samples, kSpeechSampleRate);
  EXPECT_NEAR(low_hz, 95.0, 25.0);
  // The targets are a factor of 2.4 apart; asking for 1.6 leaves room for the speech's own rise
  // and fall while still ruling out one shared pitch.
  EXPECT_GT(high_hz, low_hz * 1.6);
  EXPECT_EQ(engine.speak("hello", "Klingon"), std::nullopt);
  EXPECT_EQ(engine.speak("", "Spanish"), std::nullopt);
}

// Even threads speak a long sentence and odd ones a short word, so speech that went to the wrong
// caller shows up as a wrong length.
TEST(SpeechEngine, CallsFromSeveralThreadsEachGetTheirOwnSpeech) {
  SpeechEngine engine(kSpeechSampleRate);
  std::vector<std::size_t> sizes(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto spoken = engine.speak(i % 2 ? "Hola." : "Hoy miramos los resultados del último trimestre.", "es");
      // A failed call leaves zero, and if the long sentence fails, the last check fails too, as
      // zero is not greater than zero.
      sizes[i] = spoken ? spoken->samples.size() : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Same text, same length (the resampler's edge may differ by a few samples).
  EXPECT_NEAR(static_cast<double>(sizes[0]), static_cast<double>(sizes[2]), 50.0);
  EXPECT_NEAR(static_cast<double>(sizes[1]), static_cast<double>(sizes[3]), 50.0);
  EXPECT_GT(sizes[0], sizes[1] * 3);
}

// Speech as the microphone sends it: 16-bit mono, bursts of voice between silences.
std::string pcm16(const std::vector<std::pair<bool, double>>& parts, int rate) {
  std::string out;
  for (const auto& [loud, seconds] : parts) {
    // A quiet part is a vector of zeros, so the edges between voice and silence are exact and the
    // expected times can be worked out from the durations.
    const auto samples =
        loud ? voiced(140.0, rate, seconds) : std::vector<float>(static_cast<std::size_t>(seconds * rate));
    for (const float x : samples) out += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767)), 2);
  }
  return out;
}

TEST(SpeechFollower, PlacesEachSentenceOnTheStretchOfSpeechItHeard) {
  const int rate = 16000;
  // A click too short to be a sentence, then two sentences; fed in odd pieces that split samples.
  const std::string audio =
      pcm16({{false, 0.3}, {true, 0.1}, {false, 0.7}, {true, 1.5}, {false, 0.9}, {true, 1.0}, {false, 0.9}}, rate);
  // Adding up the durations puts the click at 0.3 to 0.4 s, the first sentence at 1.1 to 2.6 and
  // the second at 3.5 to 4.5, with the audio ending at 5.4.
  SpeechFollower follower({"Good morning everyone.", "Thank you."}, rate, 1);
  std::vector<nlohmann::json> messages;
  std::vector<double> sent_at_audio_s;
  // A sample is 2 bytes, so pieces of 333 bytes make every second piece start in the middle of
  // one. Each piece is about 10 ms long, which is also how finely the sending time is known.
  for (std::size_t at = 0; at < audio.size(); at += 333) {
    const std::size_t n = std::min<std::size_t>(333, audio.size() - at);
    for (auto& m : follower.feed(reinterpret_cast<const unsigned char*>(audio.data() + at), n)) {
      messages.push_back(std::move(m));
      // Turns the bytes fed so far into seconds of audio, at 32000 bytes a second.
      sent_at_audio_s.push_back(static_cast<double>(at + n) / (2.0 * rate));
    }
  }
  // Has to stop the test on failure, because the loop below uses the same index for `expected`,
  // which has four entries.
  ASSERT_EQ(messages.size(), 4u);
  struct Expect {
    bool is_final;
    const char* transcript;
    double start, end;
  };
  // Each sentence gives an interim and then a final with the same text and times, and the click
  // uses up no sentence.
  const Expect expected[] = {{false, "Good morning everyone.", 1.1, 2.6},
                             {true, "Good morning everyone.", 1.1, 2.6},
                             {false, "Thank you.", 3.5, 4.5},
                             {true, "Thank you.", 3.5, 4.5}};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& alt = messages[i]["channel"]["alternatives"][0];
    EXPECT_EQ(messages[i]["is_final"], expected[i].is_final) << i;
    EXPECT_EQ(alt["transcript"], expected[i].transcript) << i;
    EXPECT_NEAR(alt["words"].front()["start"].get<double>(), expected[i].start, 0.03) << i;
    EXPECT_NEAR(alt["words"].back()["end"].get<double>(), expected[i].end, 0.03) << i;
    // Sent once the sentence's end has been followed by the end-of-sentence silence, not later.
    EXPECT_NEAR(sent_at_audio_s[i], expected[i].end + 0.5, 0.05) << i;
  }
  const auto& words = messages[1]["channel"]["alternatives"][0]["words"];
  // Words must not overlap within a sentence, though one may start exactly where the one before
  // ends.
  for (std::size_t w = 1; w < words.size(); ++w) EXPECT_GE(words[w]["start"], words[w - 1]["end"]);
}

}  // namespace
}  // namespace localcloud
