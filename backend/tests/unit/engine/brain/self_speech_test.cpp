#include <gtest/gtest.h>

#include "engine/brain/self_speech.h"

namespace tolkaris::engine {
namespace {

// What recognition may make of speech the program played, and what the user may say that only
// looks like it.
TEST(SelfSpeech, TellsItsOwnSpeechHeardAgainFromTheUsersWords) {
  struct Case {
    const char* name;
    const char* heard;
    const char* spoken;
    bool echo;
  };
  const Case cases[] = {
      {"the same sentence", "good morning everyone", "Good morning, everyone.", true},
      {"words split and joined", "good mor ning every one", "Good morning everyone.", true},
      {"a misrecognised word", "thank you for coming to the meeting to day",
       "Thank you for coming to the meeting today.", true},
      {"a piece of a long sentence", "the new project and the schedule",
       "We are going to talk about the new project and the schedule.", true},
      {"accented letters kept", "gracias por venir a la reunión", "Gracias por venir a la reunión de hoy.", true},
      {"a tagged translation", "es good morning everyone", "[es] Good morning everyone.", true},
      {"a short word against itself", "Thanks!", "thanks", true},
      {"a different sentence", "could you say that again more slowly", "Good morning everyone.", false},
      {"a short word inside a long sentence", "yes", "Yesterday we finished the report.", false},
      {"the echo with much of the user's own speech", "good morning everyone and I also want to talk about the budget",
       "Good morning everyone.", false},
      {"same topic, other words", "the project schedule is late",
       "We are going to talk about the new project and the schedule.", false},
      {"nothing heard", "", "Good morning everyone.", false},
      {"only punctuation", "...", "...", false},
  };
  for (const auto& c : cases) {
    const double score = SelfSpeech::similarity(c.heard, c.spoken);
    EXPECT_EQ(score >= SelfSpeech::THRESHOLD, c.echo) << c.name << ": similarity " << score;
  }
}

TEST(SelfSpeech, RemembersTheSpokenTranslationUntilTheWindowAfterTheEnd) {
  SelfSpeech memory;
  const auto first = memory.started("Buenos días a todos.");
  // Still playing: no end yet, so it is remembered however long it plays.
  EXPECT_TRUE(memory.echo_of("buenos dias a todos", 1000.0));
  memory.ended(first, 100.0);
  const auto heard = memory.echo_of("buenos dias a todos", 105.0);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->spoken, "Buenos días a todos.");
  // The speaker repeating their own phrase is new speech: only the translation was ever played.
  EXPECT_FALSE(memory.echo_of("good morning everyone", 105.0));
  EXPECT_TRUE(memory.echo_of("buenos dias a todos", 100.0 + SelfSpeech::WINDOW_S - 0.1));
  EXPECT_FALSE(memory.echo_of("buenos dias a todos", 100.0 + SelfSpeech::WINDOW_S + 0.1));
  // Forgotten for good once the window passed, even when asked about an earlier moment.
  EXPECT_FALSE(memory.echo_of("buenos dias a todos", 101.0));
}

}  // namespace
}  // namespace tolkaris::engine
