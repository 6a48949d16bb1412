#include "engine/brain/playback_lag.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tolkaris::engine {
namespace {

// One talk's events against one PlaybackLag, and what it must read after each.
struct Step {
  std::string what;
  std::function<void(PlaybackLag&)> event;
  double now_s;
  double behind_s;
};

TEST(PlaybackLag, ReadsTheDelayTheNextUnitIsHeadingFor) {
  CatchUpPolicy::Settings never_faster;
  never_faster.max_rate = 1.0;
  PlaybackLag lag(never_faster);
  const std::vector<Step> steps =
      {
          {"nothing committed", [](PlaybackLag&) {}, 5.0, 0.0},
          {"a unit whose speech ended at 2 s waits", [](PlaybackLag& l) { l.set_waiting(2.0); }, 5.0, 3.0},
          {"it begins playing: its start delay",
           [](PlaybackLag& l) {
    l.set_waiting(std::nullopt);
    l.unit_started(6.0, 2.0);
           },
           7.0, 4.0},
          // Nothing waits: the playing unit's start delay holds however long it plays.
          {"still playing", [](PlaybackLag& l) { l.set_progress(1.0, 2.5, true); }, 8.0, 4.0},
          {"the next unit, ended at 7 s, waits behind 2.5 s of speech", [](PlaybackLag& l) { l.set_waiting(7.0); }, 8.0,
           3.5},
          {"the next one begins",
           [](PlaybackLag& l) {
    l.unit_ended();
    l.set_waiting(std::nullopt);
    l.unit_started(10.5, 7.0);
           },
           10.5, 3.5},
                          {"all heard", [](PlaybackLag& l) { l.unit_ended(); }, 12.0, 0.0},
                          };
  for (const auto& step : steps) {
    step.event(lag);
    EXPECT_NEAR(lag.read(step.now_s).behind_s, step.behind_s, 1e-9) << step.what;
  }
}

TEST(PlaybackLag, AShortUnitBehindALongOneIsLateWhileTheLongOneStillWaits) {
  CatchUpPolicy::Settings never_faster;
  never_faster.max_rate = 1.0;
  PlaybackLag lag(never_faster);
  const double ratio = lag.speech_per_source();
  lag.unit_started(10.0, 9.0, 2.0);
  lag.set_progress(1.0, 9.0, true);
  EXPECT_FALSE(lag.trimming());
  // A 10 s sentence ended at 11 s, then a 1 s one at 12.5 s: the short one waits for 9 s of the
  // playing unit and the whole translated speech of the long one.
  lag.set_waiting(std::vector<PlaybackLag::Waiting>{{11.0, 10.0}, {12.5, 1.0}});
  EXPECT_NEAR(lag.read(13.0).behind_s, 13.0 - 12.5 + 9.0 + ratio * 10.0, 1e-9);
  // The silence around the playing unit's speech only keeps them waiting.
  EXPECT_TRUE(lag.trimming());
  // Only the long one waits: its own delay.
  lag.set_waiting(std::vector<PlaybackLag::Waiting>{{11.0, 10.0}});
  EXPECT_NEAR(lag.read(13.0).behind_s, 13.0 - 11.0 + 9.0, 1e-9);
  lag.set_waiting(std::nullopt);
  EXPECT_NEAR(lag.read(13.0).behind_s, 1.0, 1e-9);
  EXPECT_FALSE(lag.trimming());
}

TEST(PlaybackLag, SpeechStillBeingHeardWaitsForEverythingCommitted) {
  CatchUpPolicy::Settings never_faster;
  never_faster.max_rate = 1.0;
  PlaybackLag lag(never_faster);
  // A long unit starts 1 s after its source ended, with 8 s of speech to play.
  lag.unit_started(20.0, 19.0, 7.0);
  lag.set_progress(0.0, 8.0, true);
  EXPECT_NEAR(lag.read(20.0).behind_s, 1.0, 1e-9);
  // The speaker goes on: what is said now will wait for all 8 s.
  lag.set_hearing(19.8);
  EXPECT_NEAR(lag.read(20.0).behind_s, 0.2 + 8.0, 1e-9);
  // Words heard more than a moment ago that were never committed say nothing.
  EXPECT_NEAR(lag.read(19.8 + PlaybackLag::HEARING_FRESH_S + 0.1).behind_s, 1.0, 1e-9);
  // A committed unit waiting ahead of it is waited for too.
  lag.set_waiting(std::vector<PlaybackLag::Waiting>{{19.5, 0.4}});
  EXPECT_NEAR(lag.read(20.0).behind_s, 0.2 + 8.0 + lag.speech_per_source() * 0.4, 1e-9);
  // Once committed, only the waiting unit counts.
  lag.set_hearing(std::nullopt);
  EXPECT_NEAR(lag.read(20.0).behind_s, 0.5 + 8.0, 1e-9);
  // With nothing playing or waiting, speech being heard is not behind anything.
  lag.set_waiting(std::nullopt);
  lag.unit_ended();
  lag.set_hearing(30.0);
  EXPECT_NEAR(lag.read(30.1).behind_s, 0.0, 1e-9);
}

TEST(PlaybackLag, SpeechStillToComeCountsAtTheRateItPlaysAt) {
  CatchUpPolicy::Settings fast;
  fast.target_s = 1.0;
  fast.settle_s = 0.5;
  fast.ramp_per_s = 100.0;  // at the cap at once
  PlaybackLag lag(fast);
  lag.unit_started(10.0, 0.0);
  lag.set_progress(0.0, 5.0, true);
  lag.set_waiting(9.0);
  lag.pace(9.9);
  const double rate = lag.pace(10.0);
  ASSERT_DOUBLE_EQ(rate, fast.max_rate);
  EXPECT_NEAR(lag.read(10.0).behind_s, 1.0 + 5.0 / fast.max_rate, 1e-9);
  EXPECT_TRUE(lag.trimming());
  EXPECT_DOUBLE_EQ(lag.read(10.0).rate, fast.max_rate);
}

// Played faster than it streams in, speech runs out and the output stutters: the catch-up speeds
// up only from speech in hand, and comes back to 1 once it runs short, until enough is in hand again
// or all of it has arrived.
TEST(PlaybackLag, PlaysFasterOnlyFromSpeechInHand) {
  CatchUpPolicy::Settings fast;
  fast.target_s = 1.0;
  fast.settle_s = 0.5;
  fast.ramp_per_s = 100.0;  // a whole ramp in one update
  fast.hold_s = 0.0;
  fast.reverse_hold_s = 60.0;  // running short must not wait for it
  PlaybackLag lag(fast);
  lag.unit_started(10.0, 0.0, 8.0);
  lag.set_waiting(5.0);  // the next unit is far behind throughout
  struct Case {
    const char* what;
    double unread_s;
    bool complete;
    double rate;
  };
  constexpr double low = PlaybackLag::SHORT_OF_SPEECH_S;
  constexpr double enough = PlaybackLag::ENOUGH_SPEECH_S;
  constexpr double between = (low + enough) / 2;
  const Case cases[] = {
      {"streaming, little in hand", low / 2, false, 1.0},
      {"plenty in hand", 4 * enough, false, fast.max_rate},
      {"down between the marks: still enough", between, false, fast.max_rate},
      {"under the lower mark: short", 0.8 * low, false, 1.0},
      {"back between the marks: not enough yet", between, false, 1.0},
      {"past the upper mark", 1.2 * enough, false, fast.max_rate},
      {"a little left, all of it arrived", low / 2, true, fast.max_rate},
  };
  double now = 10.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lag.set_progress(1.0, c.unread_s, c.complete);
    now += 0.1;
    EXPECT_DOUBLE_EQ(lag.pace(now), c.rate);
  }
  // A new unit starts afresh: after one that ran short, prefetched speech between the marks is enough.
  lag.set_progress(1.0, 0.8 * low, false);
  now += 0.1;
  ASSERT_DOUBLE_EQ(lag.pace(now), 1.0);
  lag.unit_ended(0.0);
  lag.unit_started(now, now - 6.0, 8.0);
  lag.set_progress(0.0, between, false);
  EXPECT_DOUBLE_EQ(lag.pace(now + 0.1), fast.max_rate);
}

TEST(PlaybackLag, SpeechStillArrivingIsEstimatedFromItsSourceAndWhatUnitsBeforeItRan) {
  CatchUpPolicy::Settings never_faster;
  never_faster.max_rate = 1.0;
  PlaybackLag lag(never_faster);
  const double first_guess = lag.speech_per_source();
  // 4 s of source; 1 s played, 0.5 s more arrived: the rest is the estimate, not the 0.5 s in hand.
  lag.unit_started(0.0, -1.0, 4.0);
  lag.set_progress(1.0, 0.5, false);
  lag.set_waiting(0.0);
  EXPECT_NEAR(lag.read(0.0).behind_s, first_guess * 4.0 - 1.0, 1e-9);
  // More arrived than the estimate: what is in hand counts.
  lag.set_progress(1.0, 9.0, false);
  EXPECT_NEAR(lag.read(0.0).behind_s, 9.0, 1e-9);
  // All of it arrived: exactly what is unread.
  lag.set_progress(3.0, 2.0, true);
  EXPECT_NEAR(lag.read(0.0).behind_s, 2.0, 1e-9);

  // Whole units teach the ratio; a unit cut short or too short to tell does not.
  lag.unit_ended(6.0);
  const double learnt = lag.speech_per_source();
  EXPECT_GT(learnt, first_guess);
  EXPECT_LT(learnt, 1.5);
  lag.unit_started(10.0, 9.0, 4.0);
  lag.unit_ended(0.0);
  lag.unit_started(12.0, 11.5, 0.5);
  lag.unit_ended(3.0);
  EXPECT_DOUBLE_EQ(lag.speech_per_source(), learnt);
}

}  // namespace
}  // namespace tolkaris::engine
