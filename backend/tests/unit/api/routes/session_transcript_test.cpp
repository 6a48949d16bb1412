// The session's whole log as an export: plain text and SubRip subtitles on the session clock, and
// the route that serves them.
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "api/routes/session_routes.h"
#include "api/state/session_transcript.h"
#include "api_routes_fixture.h"

namespace tolkaris::api::test {
namespace {

// One subtitle block with its times in milliseconds. The defaulted comparison covers all the
// fields, so a whole list of cues can be checked with one EXPECT_EQ.
struct Cue {
  int number = 0;
  long long start_ms = 0;
  long long end_ms = 0;
  std::string text;
  bool operator==(const Cue&) const = default;
};

// GoogleTest finds this by the type's namespace and prints cues readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Cue& c) {
  return os << c.number << " " << c.start_ms << "-" << c.end_ms << " " << c.text;
}

// A SubRip reader as a subtitle player has it: blocks split by blank lines, each a number, a time
// line and text lines. Anything else fails the test.
std::vector<Cue> parse_srt(const std::string& srt) {
  std::vector<Cue> cues;
  const std::regex time_line(R"((\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d))");
  std::istringstream in(srt);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Cue cue;
    // Throws when the line holds no number, which fails the test.
    cue.number = std::stoi(line);
    std::getline(in, line);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, time_line)) << line;
    // Without a match the groups are empty and stoll would throw. A function that returns a value
    // cannot use ASSERT, so the failure is recorded above and the reader stops here.
    if (m.empty()) return cues;
    // Turns four groups in a row into milliseconds; the start time begins at group 1 and the end
    // time at group 5. 00:44:58,000 gives (0 * 60 + 44) * 60 + 58 = 2698 s, or 2698000.
    auto ms = [&](int at) {
      return ((std::stoll(m[at]) * 60 + std::stoll(m[at + 1])) * 60 + std::stoll(m[at + 2])) * 1000 +
             std::stoll(m[at + 3]);
    };
    cue.start_ms = ms(1);
    cue.end_ms = ms(5);
    while (std::getline(in, line) && !line.empty()) cue.text += (cue.text.empty() ? "" : "\n") + line;
    cues.push_back(cue);
  }
  return cues;
}

TEST(SessionTranscript, SubtitlesParseBackToTheLogOnTheSessionClock) {
  // The session clock starts at 1000, so a line logged at 1003.0 stands at 3 s until it gets times
  // of its own.
  SessionTranscript transcript(1000.0);
  transcript.add("spoken", "Good morning everyone.", 1003.0);
  transcript.add("translated", "Buenos días a todos.", 1003.2);
  // The next unit was logged before the first one played (look-ahead), and its speech failed.
  transcript.add("spoken", "Let us start.", 1004.0);
  transcript.add("translated", "Empecemos.", 1004.1);
  // The first pair of times goes to the spoken line of the unit and the second pair to its
  // translation. On the session clock that is 1000 to 2500 ms for "Good morning everyone." and
  // 4500 to 6250 ms for its translation, in place of the times they were logged at.
  transcript.set_times("Buenos días a todos.", 1001.0, 1002.5, 1004.5, 1006.25);
  // The same translation again later: its times go to the newest line without any.
  transcript.add("spoken", "Let us start.", 3700.0);
  transcript.add("translated", "Empecemos.", 3700.2);
  transcript.set_times("Empecemos.", 3698.0, 3699.0, 3700.5, 3701.75);
  // An empty text adds no line, so six cues are expected and not seven.
  transcript.add("spoken", "", 3702.0);

  // Cues are sorted by their start: the first translation was logged second but played at 4.5 s,
  // so it comes after the two lines logged at 4.0 and 4.1 s.
  const std::vector<Cue> expected = {
      {1, 1000, 2500, "Good morning everyone."},
      {2, 4000, 5000, "Let us start."},  // logged at 4.0 s, shown for a second
      {3, 4100, 5100, "Empecemos."},
      {4, 4500, 6250, "Buenos días a todos."},
      {5, 2698000, 2699000, "Let us start."},
      {6, 2700500, 2701750, "Empecemos."},
  };
  EXPECT_EQ(parse_srt(transcript.to_srt()), expected);
  // The text keeps the order in which lines were logged, so here the same translation comes
  // second. Times are cut to whole seconds: 4.5 s shows as 00:04.
  EXPECT_EQ(transcript.to_text(),
            "[00:01] Spoken: Good morning everyone.\n"
            "[00:04] Translated: Buenos días a todos.\n"
            "[00:04] Spoken: Let us start.\n"
            "[00:04] Translated: Empecemos.\n"
            "[44:58] Spoken: Let us start.\n"
            "[45:00] Translated: Empecemos.\n");
}

TEST(SessionTranscript, PastItsCapacityTheOldestLinesGoAndTheTextSaysSo) {
  SessionTranscript transcript(0.0, 4);
  for (int i = 1; i <= 6; ++i) transcript.add(i % 2 ? "spoken" : "translated", "line " + std::to_string(i), i);
  EXPECT_EQ(transcript.size(), 4u);
  EXPECT_EQ(transcript.dropped(), 2u);
  const std::string text = transcript.to_text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "(2 earlier lines were not kept)");
  const auto cues = parse_srt(transcript.to_srt());
  // The note about dropped lines is in the text only; the subtitles hold just the four cues.
  ASSERT_EQ(cues.size(), 4u);
  EXPECT_EQ(cues.front().text, "line 3");
  // Cues are numbered from 1 over what is left, not by their place in the session.
  EXPECT_EQ(cues.front().number, 1);
}

// Times are rounded to the nearest millisecond, unlike the elapsed time in the log, which is cut:
// 59.9996 s is 59999.6 ms, becomes 60000 and carries into the minute. Hours may grow past two
// digits, and a negative time counts as zero.
TEST(SessionTranscript, SubtitleTimes) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00:00,000"},      {1.2344, "00:00:01,234"}, {59.9996, "00:01:00,000"},
               {3725.5, "01:02:05,500"}, {-2, "00:00:00,000"},     {360000, "100:00:00,000"}};
  for (const auto& c : cases) EXPECT_EQ(srt_time(c.seconds), c.text) << c.seconds;
}

class TranscriptRouteTest : public ApiRoutesTest {
 protected:
  void register_extra_routes(ApiServer& server, AppContext& ctx) override { register_session_routes(server, ctx); }
};

TEST_F(TranscriptRouteTest, ServesTheNewestSessionsTranscriptAsTextOrSubtitles) {
  // No session has left a transcript yet, so even a known format gets 404.
  auto r = client_->Get("/api/session/transcript?format=srt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(body_of(r)["ok"], false);

  auto transcript = std::make_shared<SessionTranscript>(0.0);
  transcript->add("spoken", "Hello", 1.0);
  transcript->add("translated", "Hola", 2.0);
  // Put straight into the slot the route reads, so no session has to run.
  ctx_->transcripts.set(transcript);

  // The bodies are looked for as parts of the answer, so they need not be complete. An empty file
  // name marks the refusal, where no download header is checked. In the subtitles "Hello", which
  // has no times of its own, is shown for one second from 1.0 s.
  const struct {
    const char* query;
    int status;
    const char* type;
    const char* file;
    const char* body;
  } cases[] = {
      {"", 200, "text/plain; charset=utf-8", "tolkaris-transcript.txt", "[00:01] Spoken: Hello\n"},
      {"?format=txt", 200, "text/plain; charset=utf-8", "tolkaris-transcript.txt", "[00:01] Spoken: Hello\n"},
      {"?format=srt", 200, "application/x-subrip; charset=utf-8", "tolkaris-transcript.srt",
       "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n"},
      {"?format=pdf", 400, "application/json", "", "\"error\":\"Unknown transcript format. Use txt or srt.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    r = client_->Get((std::string("/api/session/transcript") + c.query).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Looks for the type at position 0 only, so the header has to begin with it.
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.type, 0), 0u) << r->get_header_value("Content-Type");
    if (*c.file) {
      EXPECT_NE(r->get_header_value("Content-Disposition").find(c.file), std::string::npos);
    }
    EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
  }
}

}  // namespace
}  // namespace tolkaris::api::test
