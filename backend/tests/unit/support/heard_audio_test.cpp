/*
 * Builds synthetic stereo recordings from three known pieces and checks the verdicts of
 * heard_in_order and sound_difference on them. The helpers join, cut and pad the pieces in whole
 * frames, and each case in the table is one recording with the fault text it should yield. Silence
 * may appear anywhere, and other sound may sit between pieces, but damage within a piece must be
 * reported.
 */
#include "support/heard_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tolkaris::testing {
namespace {

using Samples = std::vector<std::int16_t>;

// A stereo piece of `frames` frames with both channels alike and no silent frame in it.
Samples piece(std::int16_t seed, std::size_t frames) {
  Samples out;
  for (std::size_t i = 0; i < frames; ++i) {
    // Values run from seed + 1 to seed + 50 and then repeat, so a seed of 100 gives 101 to 150.
    // The seeds used here keep the values off zero, which would read as silence.
    const auto v = static_cast<std::int16_t>(seed + static_cast<std::int16_t>(i % 50) + 1);
    out.insert(out.end(), {v, v});
  }
  return out;
}

Samples silence(std::size_t frames) { return Samples(frames * 2, 0); }

Samples join(std::initializer_list<Samples> parts) {
  Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes frames from from_frame up to but not including to_frame; both must lie within the samples,
// as nothing checks them.
Samples slice(const Samples& s, std::size_t from_frame, std::size_t to_frame) {
  return Samples(s.begin() + static_cast<std::ptrdiff_t>(from_frame * 2),
                 s.begin() + static_cast<std::ptrdiff_t>(to_frame * 2));
}

// The value ranges 101-150, 1001-1050 and 5001-5050 do not overlap, so a frame can belong to one
// piece only.
const Samples A = piece(100, 400);
const Samples B = piece(1000, 300);
const Samples C = piece(5000, 200);

struct Case {
  const char* name;
  std::function<Samples()> heard;
  const char* fault;  // empty: the three pieces count as heard whole and in order
};

class HeardInOrder : public ::testing::TestWithParam<Case> {};

TEST_P(HeardInOrder, JudgesTheRecording) {
  const std::string why = heard_in_order(GetParam().heard(), {A, B, C}, 2);
  if (std::string(GetParam().fault).empty()) {
    EXPECT_EQ(why, "");
  } else {
    EXPECT_THAT(why, ::testing::HasSubstr(GetParam().fault));
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, HeardInOrder,
                         ::testing::Values(Case{"back_to_back",
                                                [] {
  return join({A, B, C});
                                                },
                                                ""},
                                           Case{"silence_around_between_and_inside",
                                                [] {
  return join({silence(700), slice(A, 0, 123), silence(37), slice(A, 123, 400), silence(5), B, silence(1),
               slice(C, 0, 1), silence(300), slice(C, 1, 200), silence(900)});
                                                },
                                                ""},
                         Case{"other_sound_between_pieces",
                              [] {
  return join({A, piece(-9000, 50), B, C});
                              },
                              ""},
                         Case{"a_chunk_of_the_middle_piece_missing",
                              [] {
  // The gap of 40 frames is not a multiple of the 50-frame pattern, so the sound visibly jumps:
  // 1050 is followed by 1041 instead of 1001.
  return join({A, slice(B, 0, 100), silence(40), slice(B, 140, 300), C});
                              },
                              "piece 2 of 3"},
    Case{"the_last_piece_cut_short",
         [] {
  return join({A, B, slice(C, 0, 150)});
         },
         "at most its first 150 of 200 frames"},
    Case{"pieces_out_of_order",
         [] {
  return join({B, A, C});
         },
         "out of order"},
    Case{"the_next_piece_starts_over_the_end_of_one",
         [] {
  Samples mixed = join({A, slice(B, 50, 300), C});
  // Adds the first 50 frames of B onto frames 350 to 399 of A; the index works out as 700 + i. The
  // first mixed sample becomes 101 + 1001 = 1102, which spoils the end of piece 1.
  for (std::size_t i = 0; i < 100; ++i) mixed[(350 + i / 2) * 2 + i % 2] += B[i];
  return mixed;
         },
         "piece 1 of 3"},
    Case{"one_sample_changed",
         [] {
  Samples s = join({A, B, C});
  // Frame 410 is frame 10 of B, after the 400 frames of A; the + 1 picks the second channel, so a
  // change in one channel alone must be noticed.
  s[2 * 410 + 1] += 1;
  return s;
         },
         "piece 2 of 3"},
    Case{"a_piece_never_heard",
         [] {
  return join({A, C});
         },
         "piece 2 of 3"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SoundDifference, LeavesOutSilentFramesOnly) {
  const Samples expected = join({silence(20), A, silence(3)});
  EXPECT_EQ(sound_difference(join({silence(1), slice(A, 0, 9), silence(60), slice(A, 9, 400)}), expected, 2), "");
  // A frame with sound on one channel is not silence: it must be in the expected audio too.
  Samples one_sided = join({slice(A, 0, 9), Samples{0, 7}, slice(A, 9, 400)});
  // Frame numbers count sounding frames only: the 20 silent ones at the start of the expected
  // audio are skipped, so the odd frame after nine frames of A is number 9.
  EXPECT_THAT(sound_difference(one_sided, expected, 2), ::testing::HasSubstr("part at frame 9: 0 instead of"));
  EXPECT_THAT(sound_difference(slice(A, 0, 399), expected, 2),
              ::testing::HasSubstr("heard 399 frames of sound, expected 400"));
  // Extra sound after the expected end is a difference too, placed at the first surplus frame.
  EXPECT_THAT(sound_difference(join({A, B}), expected, 2), ::testing::HasSubstr("part at frame 400"));
}

}  // namespace
}  // namespace tolkaris::testing
