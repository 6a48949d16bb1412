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

// A vector, not a json: a braced list of one json would be copied as that value by some compilers
// instead of becoming an array of one.
json results(bool is_final, std::vector<json> words) {
  return {{"type", "Results"},
          {"is_final", is_final},
          {"channel", {{"alternatives", {{{"words", json(std::move(words))}}}}}}};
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

// A long session in which the consumer handles every sentence: the final words it has handled go
// but the newest few, and every snapshot is the one a folder that keeps everything gives, less the
// older handled words.
TEST(TranscriptFolder, ForgettingHandledWordsKeepsTheListSmallAndTheResultsUnchanged) {
  constexpr std::size_t kKeep = 4;
  TranscriptFolder kept;
  TranscriptFolder trimmed;
  double handled_through = -1.0;
  double t = 0.0;
  std::size_t most_final_words = 0;
  for (int i = 0; i < 1200; ++i) {
    // Every fifth sentence repeats the one before it (the repeat rule drops it); some sentences are
    // followed by interim words of the next one.
    const int n = i % 5 == 4 ? i - 1 : i;
    const std::string a = "s" + std::to_string(n);
    const json words =
        json::array({word(a, t + 0.1, t + 0.4), word("and", t + 0.5, t + 0.7), word(a + ".", t + 0.8, t + 1.1)});
    std::vector<json> messages = {results(false, json::array({words[0]})), results(true, words)};
    if (i % 7 == 6) messages.push_back(results(false, json::array({word("next", t + 1.5, t + 1.8)})));
    for (const auto& m : messages) {
      const auto full = kept.fold(m);
      const auto part = trimmed.fold(m);
      ASSERT_EQ(full.has_value(), part.has_value()) << i;
      if (!full) continue;
      auto handled = [&](const WordTokenPtr& w) { return w->is_final && w->end <= handled_through + 0.01; };
      auto older_handled = static_cast<std::size_t>(std::count_if(full->begin(), full->end(), handled));
      older_handled -= std::min(older_handled, kKeep);
      TranscriptSnapshot expected;
      for (const auto& w : *full) {
        if (handled(w) && older_handled > 0) {
          --older_handled;
        } else {
          expected.push_back(w);
        }
      }
      ASSERT_EQ(texts(*part), texts(expected)) << i;
    }
    ASSERT_EQ(trimmed.final_audio_end(), kept.final_audio_end()) << i;
    ASSERT_EQ(trimmed.recent_final_keys(), kept.recent_final_keys()) << i;
    most_final_words = std::max(most_final_words, trimmed.final_words().size());
    // The consumer commits through the sentence's last word; every seventh sentence only together
    // with the next one, so the handled point trails the speech.
    if (i % 7 != 5) {
      handled_through = kept.final_audio_end();
      trimmed.forget_final_through(handled_through, kKeep);
    }
    t += 2.0;
  }
  EXPECT_GT(kept.final_words().size(), 2000u);
  EXPECT_LE(most_final_words, kKeep + 6);
  // A handled point inside a sentence keeps that sentence's later words; nothing else stays when no
  // handled word is to be kept.
  trimmed.fold(results(true, json::array({word("x", t + 0.1, t + 0.3), word("y", t + 0.4, t + 0.6)})));
  trimmed.forget_final_through(t + 0.305);
  EXPECT_EQ(texts(trimmed.final_words()), (std::vector<std::string>{"y"}));
}

TEST(RecognitionQuery, FixedOrderAndLanguageRule) {
  struct Case {
    std::string source;
    std::string language;
  };
  for (const auto& c : std::vector<Case>{{"  Auto-Detect ", "multi"},
                                         {"AUTO", "multi"},
                                         {"autodetect", "multi"},
                                         {"multi", "multi"},
                                         {"en-US", "en-US"},
                                         {"pt BR", "pt+BR"}}) {
    BrainRuntimeSettings s;
    s.source_language = c.source;
    // The rate the microphone opened, not the one asked for.
    const CaptureFormat opened{std::nullopt, 44100, 1, 882};
    EXPECT_EQ(recognition_query(s, opened),
              "model=nova-3&encoding=linear16&sample_rate=44100&channels=1&interim_results=true&smart_format=false"
              "&punctuate=true&language=" +
                  c.language)
        << c.source;
  }
}

}  // namespace
}  // namespace tolkaris::engine
