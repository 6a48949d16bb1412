/*
 * Checks the text, settings and trace helpers against literal inputs and results, then exercises
 * the trace file through the process environment. The PerfEnv tests share a fixture that saves
 * three variables, lets the test body change them and puts them back afterwards. A log path or
 * switch cached at first use would break later tests that run in the same process.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/support/perf_trace.h"
#include "engine/support/runtime_settings.h"
#include "engine/support/text.h"
#include "support/child_process.h"

namespace tolkaris::engine {
namespace {

TEST(NormalizeText, CollapsesEveryKindOfWhiteSpace) {
  EXPECT_EQ(normalize_text("  hello \t\n  world  "), "hello world");
  // These blanks take several bytes each in UTF-8, so a byte-wise space test would miss them; the
  // one at the end is dropped rather than turned into a blank.
  EXPECT_EQ(normalize_text("a\u00a0\u00a0b\u2003c\u3000"), "a b c");
  EXPECT_EQ(normalize_text(std::optional<std::string>{}), "");
  EXPECT_EQ(normalize_text(""), "");
  EXPECT_EQ(normalize_text("caf\u00e9  ok"), "caf\u00e9 ok");
}

TEST(CleanTranscriptWord, StripsWrappersAtBothEndsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  (\"word\")  ", "word"},
      {"'", ""},
      {"don't", "don't"},
      {"end.", "end."},
      {"[{x}],", "x}],"},
      {"\"( inner )\"", " inner "},
      {"\u00a0'quoted'\u00a0", "quoted"},
  };
  // Outer white space goes first, then wrappers from each end up to the first other character. In
  // the "[{x}]," case the comma shields the closing brackets, so just the two opening ones go; the
  // blanks around "inner" stay because trimming is not repeated after the wrappers.
  for (const auto& c : cases) EXPECT_EQ(clean_transcript_word(c.in), c.out) << c.in;
}

TEST(WordsToText, SkipsEmptyWordsAndNeverPadsTheEnds) {
  EXPECT_EQ(words_to_text(
                {{"", 0, 0, true}, {"hello", 0, 1, true}, {"", 1, 1, false}, {"there", 1, 2, false}, {"", 2, 2, true}}),
            "hello there");
  EXPECT_EQ(words_to_text({}), "");
}

TEST(AsciiText, CaseAndTrimLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("BeArEr ÄÖ"), "bearer ÄÖ");
  EXPECT_EQ(ascii_upper("get ü"), "GET ü");
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vtoken \v"), "token");
  // Unlike normalize_text, this trim keeps a no-break space, since its bytes are not ASCII.
  EXPECT_EQ(trim_ascii_space("\u00a0x\u00a0"), "\u00a0x\u00a0");
  EXPECT_EQ(trim_ascii_space(" \t "), "");
}

TEST(RuntimeSettings, ChunkFramesFollowsSampleRateWithAFloor) {
  BrainRuntimeSettings s;
  EXPECT_EQ(s.chunk_frames(), 960);
  s.sample_rate = 44100;
  EXPECT_EQ(s.chunk_frames(), 882);
  s.sample_rate = 8000;
  s.chunk_ms = 10;
  // 8000 frames a second for 10 ms would give 80 frames, so the lower limit of 160 applies; 44100
  // for 20 ms gives 882 unaided.
  EXPECT_EQ(s.chunk_frames(), 160);
}

TEST(PerfTrace, LineFormat) {
  // Elapsed time is cut to whole milliseconds, not rounded: 10.1239 - 10.0 is 123.9 ms and prints
  // as +123ms. Without a start time the elapsed part is left out altogether.
  EXPECT_EQ(format_perf_line("translate_done", 10.0, {{"provider", "brain"}}, 10.1239),
            "PERF brain_runtime.translate_done +123ms provider=brain");
  EXPECT_EQ(format_perf_line("deepgram_connected", 5.0, {}, 5.0019), "PERF brain_runtime.deepgram_connected +1ms");
  EXPECT_EQ(format_perf_line("x", std::nullopt, {{"a", "1"}, {"b", "2"}}, 0), "PERF brain_runtime.x a=1 b=2");
  // Clock fields keep milliseconds, so a report can line up the stages of one utterance.
  EXPECT_EQ(trace_clock(12345.67891), "12345.679");
  EXPECT_EQ(trace_clock(0.0004), "0.000");
}

class PerfEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TOLKARIS_PERF_LOG", "TOLKARIS_PERF_TRACE", "HOME"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, so that TearDown can unset
      // it again instead of leaving it set to "".
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PerfEnv, DefaultPathIsUnderTheHomeConfigFolder) {
  ::unsetenv("TOLKARIS_PERF_LOG");
  ::setenv("HOME", dir_.path().c_str(), 1);
  EXPECT_EQ(perf_log_path(), (dir_.path() / ".config" / "Tolkaris" / "tolkaris_brain_perf_trace.log").string());
  ::setenv("TOLKARIS_PERF_LOG", "", 1);
  // An empty variable counts as unset, so the path is the same default as above.
  EXPECT_EQ(perf_log_path(), (dir_.path() / ".config" / "Tolkaris" / "tolkaris_brain_perf_trace.log").string());
}

TEST_F(PerfEnv, WritesTimestampedLinesCreatingFolders) {
  const auto path = dir_.path() / "deep" / "er" / "trace.log";
  ::setenv("TOLKARIS_PERF_LOG", path.c_str(), 1);
  ::unsetenv("TOLKARIS_PERF_TRACE");
  perf_write("first");
  perf_trace("tts_playback_done", monotonic_seconds(), {{"provider", "brain_cartesia"}});
  // The file is read while the process goes on, so both lines must have reached it by the time the
  // calls return.
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_TRUE(std::regex_match(l1, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d first)"))) << l1;
  EXPECT_TRUE(std::regex_match(
      l2, std::regex(R"(.{19} PERF brain_runtime\.tts_playback_done \+\d+ms provider=brain_cartesia)")))
      << l2;
}

TEST_F(PerfEnv, TracingOffWritesNoFileButStillPrints) {
  const auto path = dir_.path() / "off" / "trace.log";
  ::setenv("TOLKARIS_PERF_LOG", path.c_str(), 1);
  ::setenv("TOLKARIS_PERF_TRACE", "  oFf ", 1);
  ::testing::internal::CaptureStdout();
  perf_trace("deepgram_connected");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "PERF brain_runtime.deepgram_connected\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The folder is checked too, because the enabled path creates missing parents before it writes.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST_F(PerfEnv, UnwritableTraceFileIsIgnored) {
  ::setenv("TOLKARIS_PERF_LOG", "/proc/forbidden/trace.log", 1);
  ::unsetenv("TOLKARIS_PERF_TRACE");
  // Folders cannot be created under /proc, so this fails before a file is even opened; tracing
  // must not throw into its caller.
  EXPECT_NO_THROW(perf_write("lost"));
}

}  // namespace
}  // namespace tolkaris::engine
