/*
 * Drives MultipartReader with complete, damaged and refused form bodies, cut into pieces of
 * different sizes. read_form feeds the pieces and gathers what the two callbacks deliver into an
 * Outcome, which the tests compare with the expected parts. feed() returning false ends the
 * feeding early, while complete() tells whether the closing boundary was reached.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/frame/multipart_form.h"

namespace tolkaris::api {
namespace {

using namespace std::string_literals;

struct Part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  bool ok = true;
  bool complete = false;
  std::vector<Part> parts;
};

// Feeds `body` in pieces of `piece` bytes (0: all at once).
Outcome read_form(const std::string& boundary, const std::string& body, std::size_t piece) {
  Outcome out;
  MultipartReader reader(
      boundary,
      [&](const MultipartReader::PartHead& head) {
    out.parts.push_back({head.name, head.filename, head.content_type, {}});
    return true;
      },
      [&](const char* data, std::size_t size) {
    // Content may arrive in several calls, so it is appended. This relies on the head callback
    // having run first, even for a part without header lines; otherwise there would be no last
    // part.
    out.parts.back().content.append(data, size);
    return true;
  });
  // With an empty body and piece 0 the step is 0, but the loop below then never runs.
  const std::size_t step = piece == 0 ? body.size() : piece;
  for (std::size_t at = 0; at < body.size() && out.ok; at += step) {
    out.ok = reader.feed(body.data() + at, std::min(step, body.size() - at));
  }
  out.complete = reader.complete();
  return out;
}

TEST(MultipartReader, PartsComeOutTheSameHoweverTheBodyIsSplit) {
  // File content that holds everything but a whole boundary: CRLF, dashes, the boundary without
  // its line end before it.
  const std::string tricky = "RIFF\r\n--b\r\n-b0\r\n--b1--b0\0x"s;
  const std::string body =
      "preamble to ignore\r\n--b0\r\n"
      "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
      "Deutsch\r\n--b0\r\n"
      "content-disposition: form-data; name=\"audio\"; filename=\"a; b.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      tricky + "\r\n--b0\r\n\r\nno head\r\n--b0--\r\nepilogue";
  const std::vector<Part> expected = {
      {"language", "", "", "Deutsch"},
      {"audio", "a; b.wav", "audio/wav", tricky},
      {"", "", "", "no head"},
  };
  // Pieces of one byte split every boundary and header line across calls; 0 hands over the whole
  // body.
  for (const std::size_t piece : {0, 1, 2, 3, 5, 7, 64}) {
    const Outcome out = read_form("b0", body, piece);
    EXPECT_TRUE(out.ok) << piece;
    EXPECT_TRUE(out.complete) << piece;
    EXPECT_EQ(out.parts, expected) << "pieces of " << piece;
  }
}

TEST(MultipartReader, UnusableBodiesAreNeverComplete) {
  const std::string part = "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz";
  const struct {
    const char* name;
    std::string boundary;
    std::string body;
    // A body that merely stops early or never shows the announced boundary is not refused by
    // feed(), so callers must also check complete().
    bool ok;  // feed() itself refuses it (the rest need not be read)
  } cases[] = {
      {"cut short before the closing boundary", "b0", part, true},
      {"boundary not the one announced", "zz", part + "\r\n--b0--\r\n", true},
      {"no boundary announced", "", part + "\r\n--b0--\r\n", false},
      {"garbage after a boundary", "b0", "--b0xx\r\n\r\n--b0--", false},
      {"part head that never ends", "b0", "--b0\r\n" + std::string(20000, 'h'), false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {0, 1}) {
      const Outcome out = read_form(c.boundary, c.body, piece);
      EXPECT_EQ(out.ok, c.ok) << c.name << " in pieces of " << piece;
      EXPECT_FALSE(out.complete) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolkaris::api
