// The stand-in's decision policy: when a stretch of speech becomes a translation unit.
#include "hosted/unit_decisions.h"

#include <sstream>

#include <gtest/gtest.h>

namespace localcloud {
namespace {

// Words of `text` from `start_s` on, `word_s` each, back to back.
std::vector<EventWord> said(const std::string& text, double start_s, double word_s = 0.33) {
  // The text is split at white space, so a comma or full stop stays attached to its word, and
  // empty text gives an empty list.
  std::vector<EventWord> words;
  std::istringstream in(text);
  // A word takes `word_s` on the clock but ends 0.03 s early: with the default, the first runs
  // 0.00 to 0.30 and the second starts at 0.33. The tiny gaps keep neighbours from looking like a
  // pause, so a pause exists only where a test sets one through its start times.
  for (std::string w; in >> w; start_s += word_s) words.push_back({w, start_s, start_s + word_s - 0.03});
  return words;
}

// Builds a timed event whose audio clock stands exactly at the end of the last word. By default no
// silence follows the words, so a test that wants a pause has to move the clock on by itself.
UnitEvent heard(std::vector<EventWord> words, bool is_final) {
  UnitEvent event;
  event.words = std::move(words);
  event.timed = true;
  event.is_final = is_final;
  // Reads `event.words`, as the parameter has already been moved from.
  for (const auto& w : event.words) event.text += (event.text.empty() ? "" : " ") + w.text;
  event.audio_clock = event.words.empty() ? 0.0 : event.words.back().end;
  return event;
}

// `words` holds the whole stretch heard so far, not just what is new since the case before.
struct DecisionCase {
  const char* name;
  std::vector<EventWord> words;
  bool is_final;
  const char* unit;  // nullptr: wait
};

// Feeds the cases through one session's memory, in order.
void expect_decisions(const UnitPolicy& policy, const std::vector<DecisionCase>& cases) {
  // One memory serves the whole list, so the order of the cases matters: words given out as a unit
  // in one case must not come back in a later one.
  UnitMemory memory;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto unit = next_unit(heard(c.words, c.is_final), policy, memory);
    if (c.unit == nullptr) {
      EXPECT_FALSE(unit) << *unit;
    } else {
      // The placeholder turns a missing unit into a readable mismatch instead of an exception.
      EXPECT_EQ(unit.value_or("<wait>"), c.unit);
    }
  }
}

// Runs the same events under both policies, because switching clause commits on must not change
// how sentence ends and pauses are handled.
TEST(UnitDecisions, SentenceEndsAndPausesCommitAsBeforeWithOrWithoutClauses) {
  for (const bool clauses : {false, true}) {
    SCOPED_TRACE(clauses ? "clause commits" : "sentence commits");
    UnitPolicy policy;
    policy.clauses = clauses;
    const auto pause = said("How are", 5.0);
    UnitMemory memory;
    EXPECT_FALSE(next_unit(heard(said("Good morning", 0.0), false), policy, memory));
    // Final words alone are not enough: there is no sentence end, and the clock shows no silence
    // after them.
    EXPECT_FALSE(next_unit(heard(said("Good morning everyone", 0.0), true), policy, memory));
    EXPECT_EQ(next_unit(heard(said("Good morning everyone.", 0.0), true), policy, memory), "Good morning everyone.");
    // The same words again are handled already.
    EXPECT_FALSE(next_unit(heard(said("Good morning everyone.", 0.0), true), policy, memory));
    // An interim sentence end waits for its final words.
    EXPECT_FALSE(next_unit(heard(said("Thank you.", 2.0), false), policy, memory));
    EXPECT_EQ(next_unit(heard(said("Thank you.", 2.0), true), policy, memory), "Thank you.");
    // Final words followed by silence on the audio clock.
    UnitEvent paused = heard(pause, true);
    // "How are" runs from 5.00 to 5.63, so the clock is set 0.1 s past the point where the silence
    // after 5.63 equals the policy's gap.
    paused.audio_clock = pause.back().end + policy.pause_gap_s + 0.1;
    EXPECT_EQ(next_unit(paused, policy, memory), "How are");
  }
}

// Leaves `clauses` at its default. The comma after eight words is a place where the clause policy
// does cut, so the first case pins the difference between the two.
TEST(UnitDecisions, SentenceCommitsNeverCutALongSentence) {
  UnitPolicy policy;
  expect_decisions(
      policy,
      {
          {"a long clause with a comma", said("Before we move on to the next point,", 0.0), false, nullptr},
          {"and a conjunction", said("Before we move on to the next point, the board approved the budget and", 0.0),
           false, nullptr},
          {"the whole sentence once final",
           said("Before we move on to the next point, the board approved the budget and everybody agreed.", 0.0), true,
           "Before we move on to the next point, the board approved the budget and everybody agreed."},
      });
}

TEST(UnitDecisions, ClauseCommitsCutAtABoundaryOnlyOnceTheStretchIsLongEnough) {
  UnitPolicy policy;
  policy.clauses = true;
  // One sentence heard word by word (interim), then its final result.
  const std::string sentence =
      "Before we move on to the next point, the research group postponed the harvest report on day twelve while "
      "the rest of us waited for the final version of the report.";
  const auto all = said(sentence, 0.0);
  // Takes the first `n` words with their times unchanged, as a growing interim result does; `n`
  // must not exceed the 31 words of the sentence.
  const auto first = [&](std::size_t n) { return std::vector<EventWord>(all.begin(), all.begin() + n); };
  // Words 1 to 8 go out at the comma. At 19 words the stretch after it is words 9 to 19, and the
  // cut falls before "while", so words 9 to 18 go out. The final event carries all 31 words, yet
  // only 19 to 31 are left to give.
  expect_decisions(policy, {
                               {"mid-phrase: wait", first(5), false, nullptr},
                               {"a comma after eight words", first(8), false, "Before we move on to the next point,"},
                               {"the next clause mid-phrase", first(12), false, nullptr},
                               {"a conjunction after it: cut before it, the conjunction held back", first(19), false,
                                "the research group postponed the harvest report on day twelve"},
                               {"short of the sentence end", first(22), false, nullptr},
                               {"the sentence end, opened by the held conjunction", all, true,
                                "while the rest of us waited for the final version of the report."},
                           });
}

TEST(UnitDecisions, ClauseBoundariesOfShortStretchesWait) {
  UnitPolicy policy;
  policy.clauses = true;
  // "The board met" ends at 0.96 and the next word starts at 1.5, a gap of 0.54 s after only three
  // words.
  auto gap = said("The board met", 0.0);
  auto after_gap = said("and the school", 1.5);
  gap.insert(gap.end(), after_gap.begin(), after_gap.end());
  // Nine words end at 12.94 and "then" starts at 14.0, a gap of 1.06 s. The last case repeats
  // "then" at the same 14.0, which makes it the held word heard again.
  auto long_gap = said("The factory measured the river survey on day nine", 10.0);
  auto after_long_gap = said("then", 14.0);
  long_gap.insert(long_gap.end(), after_long_gap.begin(), after_long_gap.end());
  expect_decisions(policy,
                   {
                       {"a comma after three words", said("In short, the", 0.0), false, nullptr},
                       {"a conjunction after three words", said("In short, the board and", 0.0), false, nullptr},
                       {"a pause after too few words", gap, false, nullptr},
                       {"a determiner is no boundary",
                        said("Our team finished the garden design that the city council", 4.0), false, nullptr},
                       {"a pause in the words' timing after a long stretch", long_gap, false,
                        "The factory measured the river survey on day nine"},
                       {"the held word opens the sentence end", said("then left.", 14.0), true, "then left."},
                   });
}

// Only the text and the final flag are set, so there are no word times to find a pause or a clause
// boundary in.
TEST(UnitDecisions, EventsWithoutTimingDecideOnTheFinalText) {
  for (const bool clauses : {false, true}) {
    UnitPolicy policy;
    policy.clauses = clauses;
    UnitMemory memory;
    UnitEvent event;
    event.text = "Good morning, everyone and welcome back to the show";
    event.is_final = true;
    // A comma and a conjunction in nine final words still give no unit, even with clause commits
    // on.
    EXPECT_FALSE(next_unit(event, policy, memory));
    event.text = "Good morning!";
    EXPECT_EQ(next_unit(event, policy, memory), "Good morning!");
    event.is_final = false;
    // The event still carries the text just given out, now as an interim result, and yields
    // nothing.
    EXPECT_FALSE(next_unit(event, policy, memory));
  }
}

}  // namespace
}  // namespace localcloud
