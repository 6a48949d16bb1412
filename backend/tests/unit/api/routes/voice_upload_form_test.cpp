// The personal-voice form as the streamed upload route reads it and sends it on, without a server:
// which parts become fields and which the sample, bodies that cannot be read, and the outbound
// encoding with and without a sample.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/voice_upload_form.h"

namespace tolkaris::api {
namespace {

using VoiceFields = std::vector<std::pair<std::string, std::string>>;

// Reads `body` through a sink the way a slow connection delivers it, five bytes at a time.
std::optional<VoiceForm> read_voice_form(const std::string& content_type, const std::string& body, bool whole = true) {
  // Only the method, the path and the content type are set on the request. The body never goes
  // into it, since the sink gets the bytes piece by piece below.
  HttpRequest req;
  req.method = "POST";
  req.target = "/api/custom-voice";
  req.path = req.target;
  req.headers.add("Content-Type", content_type);
  VoiceFormSink sink(req, true);
  // Steps of five bytes split boundaries, header lines and percent escapes between calls, so the
  // sink must carry its state from one call to the next. The last piece is shorter, so a body of
  // 12 bytes arrives as 5, 5 and 2. A false from receive ends the feeding, and take still decides
  // the result.
  for (std::size_t at = 0; at < body.size(); at += 5) {
    if (!sink.receive(body.data() + at, std::min<std::size_t>(5, body.size() - at))) break;
  }
  return sink.take(whole);
}

// Builds one part up to the line break that must stand before the next boundary. The caller adds
// "--b0--" to close the body and has to name b0 in its content type.
std::string voice_part(const std::string& disposition, const std::string& content, const std::string& type = "") {
  std::string part = "--b0\r\nContent-Disposition: form-data; " + disposition + "\r\n";
  if (!type.empty()) part += "Content-Type: " + type + "\r\n";
  return part + "\r\n" + content + "\r\n";
}

// Reduces the fields to ordered pairs, so a comparison also covers order and repeated names. The
// content type is left out and has to be checked on its own.
VoiceFields names_and_values(const VoiceForm& form) {
  VoiceFields out;
  for (const auto& field : form.fields) out.emplace_back(field.name, field.value);
  return out;
}

// The text is split at "&" and "=" before it is decoded, so "a%26b=c%3Dd" stays one field named
// "a&b" with the value "c=d". The doubled and the trailing "&" add nothing, "flag" gets an empty
// value and "=x" an empty name. The media type matches in any letter case and with a charset after
// it.
TEST(VoiceUploadForm, UrlEncodedFieldsAreDecodedInOrder) {
  const auto form = read_voice_form("Application/X-WWW-Form-Urlencoded; charset=utf-8",
                                    "name=My+voice&&consent=1&flag&=x&a%26b=c%3Dd&");
  ASSERT_TRUE(form);
  EXPECT_EQ(names_and_values(*form),
            (VoiceFields{{"name", "My voice"}, {"consent", "1"}, {"flag", ""}, {"", "x"}, {"a&b", "c=d"}}));
  EXPECT_EQ(form->sample(), nullptr);
}

// Six parts go in, and two fields and two candidates come out. The image part has a filename but a
// name that is not a sample's, so it shows up in neither list, and the second "audio" part loses
// to the first.
TEST(VoiceUploadForm, NamedFilePartsAreSampleCandidatesAndEveryOtherPartIsAField) {
  const std::string body = voice_part(R"(name="consent")", "yes") +
                           voice_part(R"(name="meta")", "{}", "application/json") +
                           voice_part(R"(name="file"; filename="f.wav")", "FILE") +
                           voice_part(R"(name="audio"; filename="a.wav")", "AUDIO1", "audio/wav") +
                           voice_part(R"(name="audio"; filename="b.wav")", "AUDIO2") +
                           voice_part(R"(name="image"; filename="p.png")", "PNG") + "--b0--\r\n";
  const auto form = read_voice_form("multipart/form-data; boundary=b0", body);
  ASSERT_TRUE(form);
  EXPECT_EQ(names_and_values(*form), (VoiceFields{{"consent", "yes"}, {"meta", "{}"}}));
  // A part's own media type stays with its field, because the outbound form sends it on.
  EXPECT_EQ(form->fields[1].content_type, "application/json");
  ASSERT_EQ(form->candidates.size(), 2u);
  // "audio" is preferred to "file", and the first part of a name is the one kept.
  const VoiceForm::FilePart* sample = form->sample();
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->filename, "a.wav");
  EXPECT_EQ(sample->content_type, "audio/wav");
  EXPECT_EQ(sample->content, "AUDIO1");

  // "sample" is accepted too but ranks below "file", even when it comes first in the body, so the
  // name decides and not the position.
  const auto fallback = read_voice_form("multipart/form-data; boundary=b0",
                                        voice_part(R"(name="sample"; filename="s.wav")", "S") +
                                            voice_part(R"(name="file"; filename="f.wav")", "F") + "--b0--\r\n");
  ASSERT_TRUE(fallback && fallback->sample());
  EXPECT_EQ(fallback->sample()->content, "F");
}

// The first two rows say the body arrived whole, yet its framing never closes under the announced
// boundary. The last two are well formed and fail only because `whole` is false. For url-encoded
// fields that flag is the only sign of a cut, as "name=x" could be the start of a longer value.
TEST(VoiceUploadForm, ABodyThatIsNotWholeGivesNoForm) {
  const std::string multipart = voice_part(R"(name="audio"; filename="a.wav")", "AUDIO") + "--b0--\r\n";
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    bool whole;
  } cases[] = {
      {"no closing boundary", "multipart/form-data; boundary=b0", voice_part(R"(name="audio"; filename="a.wav")", "A"),
       true},
      {"framing of another boundary", "multipart/form-data; boundary=b1", multipart, true},
      {"multipart cut short", "multipart/form-data; boundary=b0", multipart, false},
      {"fields cut short", "application/x-www-form-urlencoded", "name=x", false},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_voice_form(c.content_type, c.body, c.whole)) << c.name;
}

TEST(VoiceUploadForm, TheSampleGoesOnAsAudioAfterTheFieldsStreamedFromItsBuffer) {
  VoiceForm form;
  form.fields = {{"consent", "yes", ""}, {"meta", "{}", "application/json"}};
  std::string content(100000, '\0');
  // Seven shares no factor with 256, so the content runs through every byte value, zero included,
  // and treating it as text would change it.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The candidate is stored under "file" without a media type. It must go out under the name
  // "audio" as application/octet-stream.
  form.candidates["file"] = {"f.wav", "", content};

  net::HttpRequest request;
  attach_voice_form(request, form);
  EXPECT_TRUE(request.body.empty());
  EXPECT_TRUE(request.headers.empty()) << "the multipart encoder names the media type";
  ASSERT_EQ(request.multipart.size(), 3u);
  EXPECT_EQ(request.multipart[0].name, "consent");
  EXPECT_EQ(request.multipart[0].data, "yes");
  EXPECT_EQ(request.multipart[1].content_type, "application/json");
  const net::MultipartPart& file = request.multipart[2];
  EXPECT_EQ(file.name, "audio");
  EXPECT_EQ(file.filename, "f.wav");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  ASSERT_EQ(file.size, content.size());
  std::string sent;
  // The buffer is much smaller than the 100000 bytes, so at least 25 reads are needed and the
  // reader has to keep its place between them. A return of 0 marks the end.
  char buffer[4096];
  while (const std::size_t n = file.reader(buffer, sizeof buffer)) sent.append(buffer, n);
  EXPECT_EQ(sent, content);
}

TEST(VoiceUploadForm, WithoutASampleTheFieldsGoOnUrlEncoded) {
  VoiceForm form;
  form.fields = {{"name", "My voice", ""}, {"a&b", "c=d", ""}};
  net::HttpRequest request;
  attach_voice_form(request, form);
  EXPECT_TRUE(request.multipart.empty());
  // A space goes out as "%20", although "+" is also understood on the way in. The "&" and "="
  // inside names and values are escaped, otherwise "a&b" would split into two fields.
  EXPECT_EQ(request.body, "name=My%20voice&a%26b=c%3Dd");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "Content-Type");
  EXPECT_EQ(request.headers[0].second, "application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace tolkaris::api
