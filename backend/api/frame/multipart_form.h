#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tolkaris::api {

// Reads a multipart/form-data body as it arrives: each part's head, then its content in pieces,
// without holding more of the body than one boundary's length. Not thread-safe.
class MultipartReader {
 public:
  struct PartHead {
    std::string name;
    std::string filename;      // empty for a text field
    std::string content_type;  // empty when the part carried none
  };
  // Either returning false stops the read (feed() then answers false).
  using PartHandler = std::function<bool(const PartHead&)>;
  using ContentHandler = std::function<bool(const char* data, std::size_t size)>;

  MultipartReader(std::string boundary, PartHandler on_part, ContentHandler on_content);

  // Takes the next bytes of the body; false once the body is malformed or a handler stopped it.
  bool feed(const char* data, std::size_t size);
  // The closing boundary has been read: the form is whole.
  [[nodiscard]] bool complete() const { return state_ == State::epilogue; }

 private:
  enum class State { preamble, after_boundary, head, content, epilogue, failed };

  bool step();
  bool parse_head(const std::string& head);

  std::string delimiter_;  // "\r\n--" + boundary
  PartHandler on_part_;
  ContentHandler on_content_;
  std::string pending_;
  State state_ = State::preamble;
};

}  // namespace tolkaris::api
