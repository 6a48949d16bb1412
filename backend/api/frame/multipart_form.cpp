#include "api/frame/multipart_form.h"

#include <string_view>

#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

// No real part head comes near this; a longer one is refused rather than held.
constexpr std::size_t kMaxPartHead = 16 * 1024;

// The value of `key` in a Content-Disposition field (quoted or a bare token), or "".
std::string disposition_value(std::string_view field, std::string_view key) {
  std::size_t at = 0;
  while (at < field.size()) {
    const std::size_t semi = field.find(';', at);
    std::string_view item =
        engine::trim_ascii_space(field.substr(at, semi == std::string_view::npos ? semi : semi - at));
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && engine::ascii_lower(engine::trim_ascii_space(item.substr(0, eq))) == key) {
      std::string_view value = engine::trim_ascii_space(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"') {
        // A quoted value runs to its closing quote, semicolons included.
        const std::size_t start = static_cast<std::size_t>(value.data() - field.data()) + 1;
        const std::size_t close = field.find('"', start);
        return std::string(field.substr(start, close == std::string_view::npos ? close : close - start));
      }
      return std::string(value);
    }
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  return {};
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, PartHandler on_part, ContentHandler on_content)
    : delimiter_("\r\n--" + boundary), on_part_(std::move(on_part)), on_content_(std::move(on_content)) {
  // The first boundary opens the body without a line end before it; one is supplied so that every
  // boundary is found the same way.
  pending_ = "\r\n";
  if (boundary.empty()) state_ = State::failed;
}

bool MultipartReader::feed(const char* data, std::size_t size) {
  if (state_ == State::failed) return false;
  if (state_ == State::epilogue) return true;
  pending_.append(data, size);
  while (step()) {
  }
  return state_ != State::failed;
}

// One step of the reader over what is pending; false when it needs more bytes or has ended.
bool MultipartReader::step() {
  switch (state_) {
    case State::preamble: {
      const std::size_t at = pending_.find(delimiter_);
      if (at == std::string::npos) {
        if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - delimiter_.size() + 1);
        return false;
      }
      pending_.erase(0, at + delimiter_.size());
      state_ = State::after_boundary;
      return true;
    }
    case State::after_boundary: {
      if (pending_.size() < 2) return false;
      if (pending_.compare(0, 2, "--") == 0) {
        pending_.clear();
        state_ = State::epilogue;
        return false;
      }
      if (pending_.compare(0, 2, "\r\n") != 0) {
        state_ = State::failed;
        return false;
      }
      pending_.erase(0, 2);
      state_ = State::head;
      return true;
    }
    case State::head: {
      std::size_t end = 0;
      std::size_t skip = 0;
      if (pending_.compare(0, 2, "\r\n") == 0) {
        skip = 2;  // a part with no fields
      } else if ((end = pending_.find("\r\n\r\n")) != std::string::npos) {
        skip = end + 4;
      } else {
        if (pending_.size() > kMaxPartHead) state_ = State::failed;
        return false;
      }
      if (!parse_head(pending_.substr(0, skip))) {
        state_ = State::failed;
        return false;
      }
      pending_.erase(0, skip);
      state_ = State::content;
      return true;
    }
    case State::content: {
      const std::size_t at = pending_.find(delimiter_);
      if (at == std::string::npos) {
        // The end of what is pending may be the start of a boundary; that much is kept back.
        if (pending_.size() >= delimiter_.size()) {
          const std::size_t give = pending_.size() - delimiter_.size() + 1;
          if (!on_content_(pending_.data(), give)) {
            state_ = State::failed;
            return false;
          }
          pending_.erase(0, give);
        }
        return false;
      }
      if (at > 0 && !on_content_(pending_.data(), at)) {
        state_ = State::failed;
        return false;
      }
      pending_.erase(0, at + delimiter_.size());
      state_ = State::after_boundary;
      return true;
    }
    case State::epilogue:
    case State::failed:
      return false;
  }
  return false;
}

bool MultipartReader::parse_head(const std::string& head) {
  PartHead part;
  std::size_t at = 0;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = std::string_view(head).substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? head.size() : end + 2;
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = engine::ascii_lower(engine::trim_ascii_space(line.substr(0, colon)));
    const std::string_view value = engine::trim_ascii_space(line.substr(colon + 1));
    if (name == "content-disposition") {
      part.name = disposition_value(value, "name");
      part.filename = disposition_value(value, "filename");
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  return on_part_(part);
}

}  // namespace tolkaris::api
