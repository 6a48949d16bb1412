// The echo canceller against a simulated room: speech the program plays (espeak-ng, Spanish) comes
// back into the microphone delayed, attenuated and reflected; the user's own voice (flite) is added.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/audio/echo_canceller.h"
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
  const auto run = testing::run_echo_scene(scene, mic, {}, 0.2, 0.004, {{0.5, 4.0}});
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
  const auto run = testing::run_echo_scene(scene, mic, {}, 0.2, 0.004, {{user_at, user_at + user_s}});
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
  auto run = testing::run_echo_scene(scene, mic, {}, 0.2, 0.004, {{user_at, user_at + user_s}});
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
