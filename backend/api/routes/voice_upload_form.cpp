/*
 * Turns an incoming voice upload into a VoiceForm and writes that form into an outbound request.
 * VoiceFormSink is fed chunks through receive: a multipart body goes through a reader that calls
 * open for each part and then appends its bytes to the buffer open chose, while a URL-encoded body
 * is collected and parsed in take. take comes last and hands the form over, and attach_voice_form
 * then sends from the form's own buffers.
 */
#include "api/routes/voice_upload_form.h"

#include <algorithm>
#include <cstring>

#include "engine/net/percent_encoding.h"
#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

bool is_url_encoded_form(const HttpRequest& req) {
  const std::string type = req.header("Content-Type");
  // Cuts off parameters such as "; charset=utf-8" before comparing; without a semicolon find gives
  // npos and the whole value is kept.
  return engine::trim_ascii_space(engine::ascii_lower(type.substr(0, type.find(';')))) ==
         "application/x-www-form-urlencoded";
}

bool is_multipart_form(const HttpRequest& req) {
  // A prefix test is enough here, because the boundary parameter follows the media type.
  return engine::ascii_lower(req.header("Content-Type")).rfind("multipart/form-data", 0) == 0;
}

// `a=1&b=2` into its fields, decoded, in order; a pair without "=" is a field with no value.
std::vector<VoiceForm::TextField> parse_url_encoded(const std::string& body) {
  std::vector<VoiceForm::TextField> fields;
  std::size_t at = 0;
  // For "a=1&b=2" the pairs end at 3 and 7, and `at` becomes 4, then 8, which passes the size of 7
  // and stops. An empty body or a trailing "&" gives an empty pair, which is skipped.
  while (at <= body.size()) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    if (!pair.empty()) {
      // The split is at the first "=", so "a=b=c" is the field "a" with the value "b=c". It is
      // done before decoding, so an encoded "=" or "&" inside a value does not split it.
      const std::size_t eq = pair.find('=');
      fields.push_back({net::percent_decode(pair.substr(0, eq), true),
                        eq == std::string::npos ? std::string() : net::percent_decode(pair.substr(eq + 1), true),
                        {}});
    }
    at = end + 1;
  }
  return fields;
}

}  // namespace

const VoiceForm::FilePart* VoiceForm::sample() const {
  for (const char* name : {"audio", "file", "sample"}) {
    if (auto it = candidates.find(name); it != candidates.end()) return &it->second;
  }
  return nullptr;
}

VoiceFormSink::VoiceFormSink(const HttpRequest& req, bool keep)
    : keep_(keep), multipart_(is_multipart_form(req)), url_encoded_(is_url_encoded_form(req)) {
  if (keep_ && multipart_) {
    // Both callbacks capture `this`, so the sink must stay at its address while the reader is in
    // use.
    reader_.emplace(
        req.multipart_boundary(), [this](const MultipartReader::PartHead& part) { return open(part); },
        [this](const char* data, std::size_t size) {
      // Bytes of a part that open did not accept are dropped here, and returning true lets the
      // reader go on to the next part.
      if (sink_) sink_->append(data, size);
      return true;
        });
  }
}

bool VoiceFormSink::receive(const char* data, std::size_t size) {
  if (!keep_) return true;
  if (reader_) return reader_->feed(data, size);
  if (url_encoded_) text_.append(data, size);
  return true;
}

std::optional<VoiceForm> VoiceFormSink::take(bool body_whole) {
  // The reader exists only for a kept multipart body, so a dropped multipart upload gives no form
  // even when it arrived whole.
  if (!body_whole || (multipart_ && (!reader_ || !reader_->complete()))) return std::nullopt;
  if (url_encoded_ && !multipart_) form_.fields = parse_url_encoded(text_);
  // The form is moved out, so call this once, after the last receive.
  return std::move(form_);
}

bool VoiceFormSink::open(const MultipartReader::PartHead& part) {
  // Cleared for each part, so bytes of an unwanted file cannot land in the previous part's buffer.
  sink_ = nullptr;
  // A part with a file name is a file; anything else is a text field, whatever its media type.
  if (part.filename.empty()) {
    form_.fields.push_back({part.name, std::string(), part.content_type});
    // Adding a field may move the vector's elements and leave older pointers dangling; the pointer
    // is therefore taken after push_back and is replaced when the next part opens.
    sink_ = &form_.fields.back().value;
  } else if ((part.name == "audio" || part.name == "file" || part.name == "sample") &&
             !form_.candidates.count(part.name)) {
    // Reached for the first file of each accepted name; a second "audio" file is dropped. Map
    // entries do not move, so the pointer to the content stays good when other candidates are
    // added.
    auto& file = form_.candidates[part.name];
    file.filename = part.filename;
    file.content_type = part.content_type;
    sink_ = &file.content;
  }
  return true;
}

void attach_voice_form(net::HttpRequest& request, const VoiceForm& form) {
  if (const auto* sample = form.sample()) {
    for (const auto& text : form.fields) {
      net::MultipartPart field;
      field.name = text.name;
      field.data = text.value;
      field.content_type = text.content_type;
      request.multipart.push_back(std::move(field));
    }
    net::MultipartPart file;
    file.name = "audio";
    file.filename = sample->filename;
    file.content_type = sample->content_type.empty() ? "application/octet-stream" : sample->content_type;
    file.size = sample->content.size();
    // The upload is streamed out of the one buffer it was read into.
    file.reader = [content = &sample->content, offset = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
      const std::size_t n = std::min(capacity, content->size() - offset);
      std::memcpy(buffer, content->data() + offset, n);
      offset += n;
      return n;
    };
    request.multipart.push_back(std::move(file));
    return;
  }
  // Without a sample the fields go out URL-encoded, and this form has no place for a field's own
  // media type.
  std::string body;
  for (const auto& text : form.fields) {
    if (!body.empty()) body += '&';
    body += net::percent_encode(text.name) + "=" + net::percent_encode(text.value);
  }
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::move(body);
}

}  // namespace tolkaris::api
