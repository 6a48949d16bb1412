// The echo canceller against a simulated room: speech the program plays (espeak-ng, Spanish) comes
// back into the microphone delayed, attenuated and reflected; the user's own voice (flite) is added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "engine/audio/echo_canceller.h"
#include "engine/audio/echo_coherence.h"
#include "engine/audio/echo_reference.h"
#include "support/child_process.h"
#include "support/echo_scene.h"

namespace tolkaris::engine {
namespace {

using testing::EchoRoom;
using testing::EchoScene;

struct Speech {
  std::vector<std::int16_t> played_24k;
  std::vector<std::int16_t> played_48k;
  std::vector<std::int16_t> user;
};

const Speech& speech() {
  static const Speech s = [] {
    static testing::TempDir dir;
    const std::string said =
        "Buenos días a todos. Gracias por venir a la reunión de hoy. Vamos a hablar del nuevo proyecto y del "
        "calendario. Creo que tenemos tiempo suficiente para terminar antes del verano, si todos ayudan un poco cada "
        "semana.";
    Speech out;
    out.played_24k = testing::synthesized_speech(said, "es", EchoScene::kOutputRate, dir.path())
                         .value_or(std::vector<std::int16_t>{});
    out.played_48k =
        testing::synthesized_speech(said, "es", EchoScene::kMicRate, dir.path()).value_or(std::vector<std::int16_t>{});
    out.user = testing::synthesized_speech("Could you say that again more slowly please", "en", EchoScene::kMicRate,
                                           dir.path(), true)
                   .value_or(std::vector<std::int16_t>{});
    return out;
  }();
  return s;
}

class EchoCancellerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (speech().played_24k.empty() || speech().user.empty()) GTEST_SKIP() << "espeak-ng, flite and sox are needed";
  }
  static double played_s() { return static_cast<double>(speech().played_24k.size()) / EchoScene::kOutputRate; }
};

// How much of the echo the canceller removes once it has found the delay, for delays a user's
// machine shows (a short output queue, the usual one, a long Bluetooth-like one).
TEST_F(EchoCancellerTest, EchoAloneIsRemovedAndItsDelayMeasuredAtEveryDelay) {
  for (const double delay : {0.08, 0.23, 0.6}) {
    SCOPED_TRACE("room delay " + std::to_string(delay));
    EchoRoom room;
    room.delay_s = delay;
    const auto scene =
        testing::make_echo_scene(speech().played_24k, speech().played_48k, 0.5, {}, 0.0, played_s() + 1.5, room);
    const auto mic = scene.microphone();
    const auto run = testing::run_echo_scene(scene, mic);
    ASSERT_TRUE(run.stats.delay_s) << "no delay estimate";
    // The output is handed over 0.2 s ahead of its time, so that much is part of the delay.
    EXPECT_NEAR(*run.stats.delay_s, delay + 0.2, 0.01);
    // After the first estimate and a few seconds of adaptation, while the echo sounds.
    const double from = 5.0;
    const double to = 0.5 + delay + played_s();
    const double erle = testing::energy_ratio_db(scene.echo, run.out, from, to);
    EXPECT_GT(erle, 20.0) << "echo return loss enhancement in dB";
  }
}

TEST_F(EchoCancellerTest, UserAloneWithNothingPlayedPassesUnchanged) {
  const auto scene = testing::make_echo_scene({}, {}, 0.0, speech().user, 0.5, 5.0, EchoRoom{});
  const auto mic = scene.microphone();
  const auto run = testing::run_echo_scene(scene, mic, {}, {{0.5, 4.0}});
  EXPECT_FALSE(run.stats.delay_s);
  EXPECT_EQ(run.out, mic);
  EXPECT_FALSE(run.echo_only[0]);
}

// Speech on headphones never reaches the microphone: there is no delay to find, the user's voice
// is left exactly as captured, and it is never taken for the echo.
TEST_F(EchoCancellerTest, PlayingIntoHeadphonesLeavesTheUsersVoiceUntouched) {
  EchoRoom room;
  room.echo_gain = 0.0;
  const double user_at = 2.0;
  const double user_s = static_cast<double>(speech().user.size()) / EchoScene::kMicRate;
  const auto scene = testing::make_echo_scene(speech().played_24k, speech().played_48k, 0.5, speech().user, user_at,
                                              played_s() + 1.0, room);
  const auto mic = scene.microphone();
  const auto run = testing::run_echo_scene(scene, mic, {}, {{user_at, user_at + user_s}});
  EXPECT_FALSE(run.stats.delay_s);
  EXPECT_EQ(run.out, mic);
  EXPECT_FALSE(run.echo_only[0]) << "the user's words taken for the echo";
}

// The user talks over the program's speech after the canceller has settled: the echo goes, the
// voice stays (one frame later, the suppressor's latency).
TEST_F(EchoCancellerTest, UserTalkingOverTheEchoIsKeptWhileTheEchoGoes) {
  const double user_at = 8.0;
  const double user_s = static_cast<double>(speech().user.size()) / EchoScene::kMicRate;
  ASSERT_GT(played_s(), user_at + user_s) << "the user must talk while the program still speaks";
  const auto scene = testing::make_echo_scene(speech().played_24k, speech().played_48k, 0.5, speech().user, user_at,
                                              played_s() + 1.5, EchoRoom{});
  const auto mic = scene.microphone();
  auto run = testing::run_echo_scene(scene, mic, {}, {{user_at, user_at + user_s}});
  ASSERT_TRUE(run.stats.delay_s);
  EXPECT_FALSE(run.echo_only[0]) << "the user's words taken for the echo";
  // The suppressor hands each sample on a frame later.
  run.out.erase(run.out.begin(), run.out.begin() + static_cast<long>(run.latency_frames));

  const double from = user_at;
  const double to = user_at + user_s;
  // The echo in the microphone is clearly there, and after the canceller it is not...
  EXPECT_GT(testing::correlation(mic, scene.echo, from, to), 0.3);
  EXPECT_LT(std::fabs(testing::correlation(run.out, scene.echo, from, to)), 0.1);
  // ...while the voice keeps its energy and its shape (the filter's notch and the suppressor colour it a little).
  EXPECT_GT(testing::correlation(run.out, scene.user, from, to), 0.7);
  EXPECT_NEAR(testing::energy_ratio_db(run.out, scene.user, from, to), 0.0, 3.0);
}

// An output's latency reports waver by tens of milliseconds from one write to the next. Laid at
// each stamp, the reference would stutter against the echo; laid end to end within a text, the
// canceller still finds and removes the echo, and judges it the echo alone, while the user talking
// over it is still not.
TEST_F(EchoCancellerTest, WaveringStampsStillLeaveTheEchoRemovedAndJudged) {
  const double user_at = 8.0;
  const double user_s = static_cast<double>(speech().user.size()) / EchoScene::kMicRate;
  const auto echo_scene =
      testing::make_echo_scene(speech().played_24k, speech().played_48k, 0.5, {}, 0.0, played_s() + 1.5, EchoRoom{});
  const auto mic = echo_scene.microphone();
  const double end = 0.5 + EchoRoom{}.delay_s + played_s();
  const auto run = testing::run_echo_scene(echo_scene, mic, {.stamp_jitter_s = 0.025}, {{end - 3.0, end - 1.0}});
  EXPECT_GT(testing::energy_ratio_db(echo_scene.echo, run.out, 5.0, end), 20.0) << "echo return loss enhancement";
  EXPECT_TRUE(run.echo_only[0]) << "the echo alone not taken for it";

  const auto both = testing::make_echo_scene(speech().played_24k, speech().played_48k, 0.5, speech().user, user_at,
                                             played_s() + 1.5, EchoRoom{});
  const auto run_both =
      testing::run_echo_scene(both, both.microphone(), {.stamp_jitter_s = 0.025}, {{user_at, user_at + user_s}});
  EXPECT_FALSE(run_both.echo_only[0]) << "the user's words taken for the echo";
}

// A stream starting afresh reports its first latency a few milliseconds off, and the stamps after
// it say better where it plays. Each text stays where its first block put it: its echo keeps one
// lag all through, so every stretch of it is judged the echo alone from its start, and the filter
// is not thrown off by a reference that jumps under an echo that does not. Nor is the start of a
// text's echo after a pause let through as captured, as if somebody talked over it: the judge's
// last verdict there still speaks of the pause.
TEST_F(EchoCancellerTest, ATextStaysWherePlacedThoughItsFirstStampWasOff) {
  // Three texts with a pause between them, each its own run of the output.
  std::vector<std::int16_t> played_24k;
  std::vector<std::int16_t> played_48k;
  for (int i = 0; i < 3; ++i) {
    played_24k.insert(played_24k.end(), speech().played_24k.begin(), speech().played_24k.end());
    played_24k.insert(played_24k.end(), static_cast<std::size_t>(0.8 * EchoScene::kOutputRate), 0);
    played_48k.insert(played_48k.end(), speech().played_48k.begin(), speech().played_48k.end());
    played_48k.insert(played_48k.end(), static_cast<std::size_t>(0.8 * EchoScene::kMicRate), 0);
  }
  const double seconds = static_cast<double>(played_24k.size()) / EchoScene::kOutputRate + 1.5;
  const EchoRoom room;
  const auto scene = testing::make_echo_scene(played_24k, played_48k, 0.5, {}, 0.0, seconds, room);
  const auto mic = scene.microphone();
  // The first second of each text's echo after the first text (which the canceller meets cold).
  std::vector<std::pair<double, double>> spans;
  for (const double start : testing::text_starts(scene)) {
    if (start > played_s()) spans.push_back({start + room.delay_s, start + room.delay_s + 1.0});
  }
  ASSERT_GE(spans.size(), 2U);
  for (const double off : {-0.012, 0.012}) {
    SCOPED_TRACE("first stamp off by " + std::to_string(off));
    const auto run = testing::run_echo_scene(scene, mic, {.first_stamp_off_s = off}, spans);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_TRUE(run.echo_only[i]) << "the echo of the text starting at " << spans[i].first << " s";
    }
    EXPECT_GT(testing::energy_ratio_db(scene.echo, run.out, 5.0, seconds - 1.5), 25.0)
        << "echo return loss enhancement";
  }
}

// The coherence judge on its own, fed the reference and a microphone on one clock: what it must
// tell apart, and how fast it follows an echo path that jumps (an output restarting a little off).
TEST_F(EchoCancellerTest, CoherenceTellsTheEchoAloneFromAVoiceOverIt) {
  const auto& played = speech().played_48k;
  const auto& user = speech().user;
  struct Case {
    const char* name;
    double echo_gain;
    double user_gain;
    double min_coherence;
    double max_coherence;
  };
  const Case cases[] = {
      {"echo alone", 0.35, 0.0, 0.9, 1.01},
      {"a voice as loud as the echo", 0.35, 0.35, 0.0, 0.85},
      {"a voice over a faint echo", 0.05, 0.5, 0.0, 0.5},
      {"a voice, the echo unheard", 0.0, 0.5, 0.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::EchoCoherence judge(engine::EchoCoherence::Options{});
    const auto delay = static_cast<std::size_t>(0.1 * EchoScene::kMicRate);
    std::vector<double> seen;
    for (std::size_t i = 0; i < played.size(); ++i) {
      const double echo = i >= delay ? c.echo_gain * played[i - delay] : 0.0;
      const double voice = c.user_gain * user[i % user.size()];
      // Room noise, so silence is not perfectly coherent with silence.
      const double noise = static_cast<double>((i * 7919) % 61) - 30.0;
      if (!judge.add(static_cast<float>(played[i]), static_cast<float>(echo + voice + noise))) continue;
      if (judge.verdict().valid && i > static_cast<std::size_t>(2 * EchoScene::kMicRate)) {
        seen.push_back(judge.verdict().coherence);
        // Where the echo is plain, it is where it was put.
        if (judge.verdict().coherence >= 0.9) {
          EXPECT_NEAR(judge.verdict().delay_s, 0.1, 0.002);
        }
      }
    }
    ASSERT_GT(seen.size(), 20U);
    std::sort(seen.begin(), seen.end());
    // The echo alone nearly always; a voice most of the time (it pauses, and the echo is alone there).
    EXPECT_GE(seen[seen.size() / 10], c.min_coherence);
    EXPECT_LE(seen[seen.size() / 2], c.max_coherence);
  }

  // The echo path jumps by 40 ms half-way: within a second the judge measures the new lag.
  engine::EchoCoherence judge(engine::EchoCoherence::Options{});
  const std::size_t jump_at = played.size() / 2;
  std::optional<double> found_after_s;
  for (std::size_t i = 0; i < played.size(); ++i) {
    const std::size_t delay = static_cast<std::size_t>((i < jump_at ? 0.1 : 0.14) * EchoScene::kMicRate);
    const double echo = i >= delay ? 0.35 * played[i - delay] : 0.0;
    if (!judge.add(static_cast<float>(played[i]), static_cast<float>(echo))) continue;
    if (i > jump_at && !found_after_s && judge.verdict().valid && std::fabs(judge.verdict().delay_s - 0.14) < 0.002) {
      found_after_s = static_cast<double>(i - jump_at) / EchoScene::kMicRate;
    }
  }
  ASSERT_TRUE(found_after_s) << "the new lag never measured";
  EXPECT_LT(*found_after_s, 1.0);
}

TEST(EchoReference, StoresTheChannelsMeanInPiecesAndDropsTheNewestWhenFull) {
  EchoReference reference;
  std::vector<std::int16_t> stereo(2 * (EchoReference::CHUNK_FRAMES + 10));
  for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
    stereo[2 * i] = 100;
    stereo[2 * i + 1] = 300;
  }
  reference.push(stereo.data(), stereo.size() / 2, 2, 24000, 5.0);
  std::vector<std::pair<double, std::size_t>> chunks;
  reference.drain([&](const EchoReference::Chunk& c) {
    chunks.emplace_back(c.at_s, c.frames);
    EXPECT_EQ(c.samples[0], 200);
    EXPECT_EQ(c.sample_rate, 24000);
  });
  ASSERT_EQ(chunks.size(), 2U);
  EXPECT_EQ(chunks[1].second, 10U);
  EXPECT_NEAR(chunks[1].first - chunks[0].first, static_cast<double>(EchoReference::CHUNK_FRAMES) / 24000, 1e-9);

  const std::int16_t mono[4] = {1, 2, 3, 4};
  for (std::size_t i = 0; i < EchoReference::CHUNKS + 3; ++i) reference.push(mono, 4, 1, 24000, static_cast<double>(i));
  EXPECT_EQ(reference.dropped_frames(), 12U);
  std::vector<double> kept;
  reference.drain([&](const EchoReference::Chunk& c) { kept.push_back(c.at_s); });
  ASSERT_EQ(kept.size(), EchoReference::CHUNKS);
  EXPECT_EQ(kept.front(), 0.0);
  EXPECT_EQ(kept.back(), static_cast<double>(EchoReference::CHUNKS - 1));
}

}  // namespace
}  // namespace tolkaris::engine
