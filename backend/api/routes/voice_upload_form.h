#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/http_frame.h"
#include "api/frame/multipart_form.h"
#include "engine/net/http_client.h"

namespace tolkaris::api {

// An incoming personal-voice form: text fields in arrival order, and the voice sample's candidates.
struct VoiceForm {
  struct TextField {
    std::string name;
    std::string value;
    std::string content_type;  // the field's own media type, when it carried one
  };
  struct FilePart {
    std::string filename;
    std::string content_type;
    std::string content;
  };
  std::vector<TextField> fields;
  std::map<std::string, FilePart> candidates;  // first named file part of "audio", "file", "sample"

  // The sample: the "audio" part, else "file", else "sample"; null when the form carries none.
  [[nodiscard]] const FilePart* sample() const;
};

// Reads the voice form while it arrives (multipart/form-data or application/x-www-form-urlencoded);
// each byte of the sample is stored once, in its part's buffer. A sink that does not `keep` reads
// the body and drops it (a signed-out upload), so the connection stays usable.
// Thread safety: one request's sink, used by one thread at a time.
class VoiceFormSink final : public BodySink {
 public:
  VoiceFormSink(const HttpRequest& req, bool keep);

  bool receive(const char* data, std::size_t size) override;

  // The form once the body has been read whole; none when it could not be read (cut short,
  // malformed multipart framing).
  std::optional<VoiceForm> take(bool body_whole);

 private:
  bool open(const MultipartReader::PartHead& part);

  const bool keep_;
  const bool multipart_;
  const bool url_encoded_;
  VoiceForm form_;
  std::optional<MultipartReader> reader_;
  std::string* sink_ = nullptr;
  std::string text_;
};

// Puts `form` into the outbound request: as multipart/form-data with the text fields and the
// sample (sent as "audio", streamed out of the form's buffer) when it has one, else its text
// fields URL-encoded. `form` must outlive the request's sending.
void attach_voice_form(net::HttpRequest& request, const VoiceForm& form);

}  // namespace tolkaris::api
