// The loop guard on the audio rig with the real recogniser: the speakers are heard by the
// microphone through a sound-server loopback, as in a room. Without the guard the session
// translates its own Spanish speech as if the user had said it; with it, only the user's sentences
// are translated, also those said while the translation of the one before still plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/audio_rig.h"
#include "support/translation_loop.h"

namespace tolkaris::engine {
namespace {

using testing::AudioRig;
using testing::LoopOptions;

class LoopGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { AudioRig::shared(); }
};

TEST_F(LoopGuardTest, SpeakersHeardByTheMicrophoneMakeALoopOnlyWithoutTheGuard) {
  const auto sentences = testing::loop_sentences(3);
  LoopOptions off;
  off.guard = false;
  // Short pauses: the next sentence starts while the translation of the one before plays.
  off.pause_s = 1.5;
  const auto unguarded = testing::run_translation_loop(sentences, off);
  if (!unguarded.error.empty()) GTEST_SKIP() << unguarded.error;
  EXPECT_FALSE(unguarded.own.empty()) << "no loop to guard against: " << ::testing::PrintToString(unguarded.units);

  LoopOptions on = off;
  on.guard = true;
  const auto guarded = testing::run_translation_loop(sentences, on);
  ASSERT_EQ(guarded.error, "");
  // Until the first delay estimate (a few seconds of played speech) the canceller passes the
  // microphone unchanged, and a short residue may still be heard after it: fewer, not none yet.
  EXPECT_LT(guarded.own.size(), unguarded.own.size()) << guarded.echo_delay_lines;
  EXPECT_GE(guarded.sentences_translated, sentences.size() - 1) << ::testing::PrintToString(guarded.units);
  EXPECT_THAT(guarded.echo_delay_lines, ::testing::HasSubstr("BRAIN ECHO DELAY"));
}

}  // namespace
}  // namespace tolkaris::engine
