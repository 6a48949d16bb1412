#include "engine/recognition/audio_backlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolkaris::engine {
namespace {

// Ten samples a second and blocks of two: a block is 0.2 s, and positions are easy to read.
constexpr double kRate = 10.0;
constexpr std::size_t kBlock = 2;

AudioBlock block_of(std::int16_t value) { return AudioBlock(kBlock, value); }

std::vector<std::uint64_t> pending_positions(AudioBacklog& backlog) {
  std::vector<AudioBacklog::Block> taken;
  while (auto b = backlog.take()) taken.push_back(std::move(*b));
  std::vector<std::uint64_t> out;
  for (const auto& b : taken) out.push_back(b.pos);
  // Put back as they were, newest first, so the backlog is left unchanged.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) backlog.put_back(std::move(*it));
  return out;
}

struct ReplayCase {
  const char* name;
  int limit_s;
  int before;          // blocks captured while the first connection was up
  int sent;            // the first of those, each delivered as soon as it was captured
  int undelivered;     // then taken by the sender and put back (its write failed)
  double confirmed_s;  // recognition's final words end here
  int after;           // blocks captured while away
  std::uint64_t start;
  std::vector<std::uint64_t> pending;
};

class BacklogReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(BacklogReplay, NextConnectionStartsWithUnconfirmedAudioWhenNothingWasLost) {
  const ReplayCase& c = GetParam();
  AudioBacklog backlog(kRate, std::chrono::seconds(c.limit_s));
  for (int i = 0; i < c.before; ++i) {
    backlog.append(block_of(static_cast<std::int16_t>(i)), 0.0);
    if (i < c.sent) backlog.sent(*backlog.take());
  }
  for (int i = 0; i < c.undelivered; ++i) backlog.put_back(*backlog.take());
  backlog.confirm_through(c.confirmed_s);
  for (int i = 0; i < c.after; ++i) backlog.append(block_of(static_cast<std::int16_t>(100 + i)), 0.0);

  EXPECT_EQ(backlog.replay(), c.start);
  EXPECT_EQ(pending_positions(backlog), c.pending);
  EXPECT_EQ(backlog.history_samples(), 0U);
  // A second drop with nothing sent in between replays nothing more.
  EXPECT_EQ(backlog.replay(), c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacklogReplay,
    ::testing::Values(ReplayCase{"NothingCaptured", 30, 0, 0, 0, 0.0, 0, 0, {}},
                      ReplayCase{"NothingSentYet", 30, 3, 0, 0, 0.0, 0, 0, {0, 2, 4}},
                      ReplayCase{"UnconfirmedSentAudioGoesBeforeTheNew", 30, 3, 3, 0, 0.2, 2, 2, {2, 4, 6, 8}},
                      ReplayCase{"ConfirmedPartOfABlockKeepsTheBlock", 30, 3, 3, 0, 0.3, 0, 2, {2, 4}},
                      ReplayCase{"EverythingConfirmedStartsAtTheNewAudio", 30, 3, 3, 0, 0.6, 2, 6, {6, 8}},
                      ReplayCase{"UndeliveredBlockFollowsTheHistory", 30, 3, 2, 1, 0.0, 1, 0, {0, 2, 4, 6}},
                      // Five blocks fit in one second: of seven captured while away the oldest two went, so the
                      // history no longer joins the pending audio and is not sent again.
                      ReplayCase{"AudioLostWhileAwayForgetsTheHistory", 1, 3, 3, 0, 0.0, 7, 10, {10, 12, 14, 16, 18}},
                      ReplayCase{"HistoryKeepsOnlyTheLimit", 1, 8, 8, 0, 0.0, 0, 6, {6, 8, 10, 12, 14}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AudioBacklog, FullBufferDropsTheOldestAndKeepsTheNewestBlockWhateverItsSize) {
  AudioBacklog backlog(kRate, std::chrono::seconds(1));
  std::uint64_t dropped = 0;
  for (int i = 0; i < 7; ++i) dropped += backlog.append(block_of(static_cast<std::int16_t>(i)), 0.0);
  EXPECT_EQ(dropped, 4U);
  EXPECT_EQ(backlog.pending_samples(), 10U);
  ASSERT_TRUE(backlog.has_pending());
  EXPECT_EQ(backlog.take()->samples.front(), 2);

  EXPECT_EQ(backlog.append(AudioBlock(25, 9), 0.0), 8U);
  EXPECT_EQ(pending_positions(backlog), (std::vector<std::uint64_t>{14}));
  EXPECT_EQ(backlog.captured_samples(), 39U);
}

struct ClockCase {
  const char* name;
  std::size_t max_marks;
  double audio_s;
  std::optional<double> captured;
};

class BacklogClock : public ::testing::TestWithParam<ClockCase> {};

// Ten blocks, each taken from the microphone 0.2 s after the one before, the first at 100.2 s.
TEST_P(BacklogClock, MapsAudioTimeToCaptureTime) {
  const ClockCase& c = GetParam();
  AudioBacklog backlog(kRate, std::chrono::seconds(30), c.max_marks);
  for (int i = 0; i < 10; ++i) backlog.append(block_of(0), 100.2 + 0.2 * i);
  const auto got = backlog.captured_at(c.audio_s);
  ASSERT_EQ(got.has_value(), c.captured.has_value());
  if (got) {
    EXPECT_NEAR(*got, *c.captured, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BacklogClock,
    ::testing::Values(ClockCase{"StartOfTheFirstBlock", 30000, 0.0, 100.0},
                      ClockCase{"InsideABlock", 30000, 0.3, 100.3}, ClockCase{"EndOfTheLastBlock", 30000, 2.0, 102.0},
                      ClockCase{"PastTheNewestIsExtrapolated", 30000, 2.5, 102.5},
                      ClockCase{"NegativeIsTheStart", 30000, -1.0, 100.0},
                      // With two marks kept the oldest is at 1.8 s: within a second before it still maps.
                      ClockCase{"JustBeforeTheOldestKeptMark", 2, 1.0, 101.0},
                      ClockCase{"LongBeforeTheOldestKeptMark", 2, 0.5, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AudioBacklog, NoClockBeforeAnyAudio) {
  AudioBacklog backlog(kRate, std::chrono::seconds(30));
  EXPECT_EQ(backlog.captured_at(0.0), std::nullopt);
}

}  // namespace
}  // namespace tolkaris::engine
