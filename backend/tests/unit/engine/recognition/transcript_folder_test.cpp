// The folding of recognition results into snapshots, message by message.
#include <gtest/gtest.h>

#include "engine/recognition/deepgram_transcriber.h"
#include "engine/recognition/transcript_folder.h"

namespace tolkaris::engine {
namespace {

using nlohmann::json;

json word(const std::string& text, double start, double end, const std::string& punctuated = "") {
  json w = {{"word", text}, {"start", start}, {"end", end}};
  if (!punctuated.empty()) w["punctuated_word"] = punctuated;
  return w;
}

json results(bool is_final, json words) {
  return {{"type", "Results"}, {"is_final", is_final}, {"channel", {{"alternatives", {{{"words", std::move(words)}}}}}}};
}

std::vector<std::string> texts(const TranscriptSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& t : s) out.push_back(t->word + (t->is_final ? "" : "~"));
  return out;
}

struct FoldCase {
  const char* name;
  std::vector<json> messages;
  // Expected snapshot of the last message, finals plain and interim words marked "~"; empty: none.
  std::vector<std::string> last_snapshot;
};

class FoldTable : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldTable, LastMessageYieldsExpectedSnapshot) {
  TranscriptFolder folder;
  std::optional<TranscriptSnapshot> last;
  for (const auto& m : GetParam().messages) last = folder.fold(m);
  if (GetParam().last_snapshot.empty()) {
    EXPECT_FALSE(last.has_value());
  } else {
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(texts(*last), GetParam().last_snapshot);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transcriber, FoldTable,
    ::testing::Values(
        FoldCase{"InterimAfterFinalKeepsOnlyNewerWords",
                 {results(true, {word("hello", 0.1, 0.4, "Hello")}),
                  results(false, {word("hello", 0.1, 0.4), word("there", 0.5, 0.8)})},
                 {"Hello", "there~"}},
        FoldCase{"FinalWithinTenMillisecondsAddsNothingButStillSnapshots",
                 {results(true, {word("hello", 0.1, 1.0, "Hello")}), results(false, {word("x", 1.0, 1.2)}),
                  results(true, {word("again", 0.9, 1.005)})},
                 {"Hello"}},
        FoldCase{"RepeatedFinalTextIsAcceptedOnce",
                 {results(true, {word("yes", 0.1, 0.3, "Yes.")}), results(true, {word("yes", 0.5, 0.7, "Yes.")})},
                 {"Yes."}},
        FoldCase{"PunctuatedWordFallsBackToWordAndCleaning",
                 {results(true, {json{{"word", "(quoted)"}, {"start", 0.1}, {"end", 0.2}}, word("'", 0.3, 0.4)})},
                 {"quoted"}},
        FoldCase{"NonNumericTimeDropsOnlyThatEntry",
                 {results(true, {json{{"word", "bad"}, {"start", "x"}, {"end", 0.2}}, word("good", 0.3, 0.4)})},
                 {"good"}},
        FoldCase{"OtherMessageTypesYieldNothing",
                 {json{{"type", "Metadata"}}, json{{"type", "UtteranceEnd"}}, json{{"type", "SpeechStarted"}}},
                 {}},
        FoldCase{"ResultsWithoutWordsYieldNothing",
                 {json{{"type", "Results"}, {"is_final", true}, {"channel", {{"alternatives", json::array()}}}}},
                 {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TranscriptFolder, RepeatedTextIsAcceptedAgainAfterEightOtherFinals) {
  TranscriptFolder folder;
  double t = 0.0;
  auto final_word = [&](const std::string& w) {
    t += 1.0;
    return folder.fold(results(true, {word(w, t, t + 0.5)}));
  };
  final_word("okay");
  for (int i = 0; i < 7; ++i) final_word("w" + std::to_string(i));
  final_word("okay");  // still among the last 8
  EXPECT_EQ(folder.final_words().size(), 8u);
  final_word("w7");
  final_word("okay");  // eight other texts since the accepted "okay"
  EXPECT_EQ(folder.final_words().back()->word, "okay");
  EXPECT_EQ(folder.final_words().size(), 10u);
}

TEST(TranscriptFolder, RecentKeysKeepTwentyAndAudioEndNeverFalls) {
  TranscriptFolder folder;
  for (int i = 0; i < 25; ++i) folder.fold(results(true, {word("w" + std::to_string(i), i, i + 0.5)}));
  EXPECT_EQ(folder.recent_final_keys().size(), 20u);
  EXPECT_EQ(folder.recent_final_keys().front(), "w5");
  EXPECT_DOUBLE_EQ(folder.final_audio_end(), 24.5);
  folder.fold(results(true, {word("late", 1.0, 2.0)}));
  EXPECT_DOUBLE_EQ(folder.final_audio_end(), 24.5);
}

TEST(TranscriptFolder, WordTimesDefaultAndNeverRunBackwards) {
  const auto tokens = TranscriptFolder::convert_words(
      json::array({json{{"word", "a"}, {"start", 1.5}}, json{{"word", "b"}, {"start", 2.0}, {"end", 1.0}},
                   json{{"word", "c"}, {"start", nullptr}, {"end", 0}}}),
      true);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_DOUBLE_EQ(tokens[0].end, 1.5);
  EXPECT_DOUBLE_EQ(tokens[1].end, 2.0);
  EXPECT_DOUBLE_EQ(tokens[2].start, 0.0);
  EXPECT_DOUBLE_EQ(tokens[2].end, 0.0);
}

TEST(TranscriptFolder, ConnectionOffsetKeepsOneClockAcrossConnections) {
  TranscriptFolder folder;
  folder.fold(results(true, json::array({word("hello", 0.2, 0.5)})));
  folder.fold(results(false, json::array({word("wor", 0.6, 0.8)})));
  // The connection drops: its interim words go; the next one starts again at zero, 0.6 s in.
  folder.clear_interim();
  EXPECT_TRUE(folder.interim_words().empty());
  // Its replay of already-final audio adds nothing; new words land after the old ones.
  const auto replay = folder.fold(results(true, json::array({word("hello", 0.05, 0.1)})), 0.4);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(texts(*replay), (std::vector<std::string>{"hello"}));
  const auto next = folder.fold(results(true, json::array({word("world", 0.2, 0.5)})), 0.6);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(texts(*next), (std::vector<std::string>{"hello", "world"}));
  EXPECT_DOUBLE_EQ(next->back()->start, 0.8);
  EXPECT_DOUBLE_EQ(folder.final_audio_end(), 1.1);
}

TEST(RecognitionQuery, FixedOrderAndLanguageRule) {
  struct Case {
    std::string source;
    std::string language;
  };
  for (const auto& c : std::vector<Case>{{"  Auto-Detect ", "multi"}, {"AUTO", "multi"}, {"autodetect", "multi"},
                                         {"multi", "multi"}, {"en-US", "en-US"}, {"pt BR", "pt+BR"}}) {
    BrainRuntimeSettings s;
    s.source_language = c.source;
    s.sample_rate = 44100;
    EXPECT_EQ(recognition_query(s),
              "model=nova-3&encoding=linear16&sample_rate=44100&channels=1&interim_results=true&smart_format=false"
              "&punctuate=true&language=" + c.language)
        << c.source;
  }
}

}  // namespace
}  // namespace tolkaris::engine
