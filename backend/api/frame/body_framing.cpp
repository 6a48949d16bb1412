/*
 * Decides from a parsed request head how the body is delimited, then follows that decision through
 * the body bytes. The BodyFraming that body_framing returns sets the decoder's starting phase;
 * from there decode passes data runs through, and step_chunk_framing consumes sizes and line ends
 * one byte at a time. Broken chunk framing leads to the failed phase, which is final.
 */
#include "api/frame/body_framing.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

using FramingKind = BodyFraming::Kind;

// No real chunk-size line comes near this; a longer one is refused rather than read on.
constexpr std::size_t kMaxChunkSizeLine = 4096;

int chunk_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

BodyFraming content_length_framing(const HttpRequest& req) {
  const std::vector<std::string> values = req.headers.all("Content-Length");
  // front() needs at least one value; body_framing calls this only when the field is present.
  const std::string& value = values.front();
  for (const auto& other : values) {
    // Copies are compared as text, so 5 and 05 conflict although the numbers are equal.
    if (other != value) return {FramingKind::invalid};
  }
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {FramingKind::invalid};
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t length = 0;
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Saturates instead of wrapping: the test holds exactly when length * 10 + digit would pass
    // the maximum, and once there the value stays there.
    length = length > (kMax - digit) / 10 ? kMax : length * 10 + digit;
  }
  return {FramingKind::length, length};
}

bool is_field_name(const std::string& name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

}  // namespace

BodyFraming body_framing(const HttpRequest& req) {
  // Which host is meant, or which field a name with a blank before its colon is, is ambiguous too.
  if (req.headers.count("Host") > 1 || !std::all_of(req.headers.begin(), req.headers.end(),
                                                    [](const auto& field) { return is_field_name(field.first); })) {
    return {FramingKind::invalid};
  }
  const std::size_t encodings = req.headers.count("Transfer-Encoding");
  if (encodings == 0) return req.has_header("Content-Length") ? content_length_framing(req) : BodyFraming{};
  // A length beside a coding, or a coding an HTTP/1.0 peer may not know, leaves the end ambiguous.
  if (encodings > 1 || req.has_header("Content-Length") || req.version == "HTTP/1.0") return {FramingKind::invalid};
  std::vector<std::string> codings;
  const std::string list = req.header("Transfer-Encoding");
  // A missing comma is clamped to the list's size. "gzip, chunked" (13 characters) yields gzip,
  // then chunked, and at becomes 14, which ends the loop.
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string coding =
        engine::ascii_lower(engine::trim_ascii_space(std::string_view(list).substr(at, comma - at)));
    if (!coding.empty()) codings.push_back(coding);
    at = comma + 1;
  }
  if (codings.empty() || codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") > 1) {
    return {FramingKind::invalid};
  }
  // chunked is known to be last here, so a second entry, as in "gzip, chunked", is a coding the
  // decoder can't undo.
  return {codings.size() == 1 ? FramingKind::chunked : FramingKind::unsupported};
}

BodyDecoder::BodyDecoder(const BodyFraming& framing) {
  switch (framing.kind) {
    case FramingKind::none:
      phase_ = Phase::done;
      break;
    case FramingKind::length:
      left_ = framing.length;
      phase_ = left_ == 0 ? Phase::done : Phase::length;
      break;
    case FramingKind::chunked:
      phase_ = Phase::size_start;
      break;
    case FramingKind::invalid:
    case FramingKind::unsupported:
      phase_ = Phase::failed;
      break;
  }
}

bool BodyDecoder::step_chunk_framing(char byte) {
  // The count runs from a chunk's size line through the CRLF after its data, where it is reset, so
  // long extensions and runs of leading zeros are bounded too.
  if (++line_length_ > kMaxChunkSizeLine) return false;
  switch (phase_) {
    case Phase::size_start:
    case Phase::size:
      if (const int digit = chunk_hex_digit(byte); digit >= 0) {
        // A value above this would lose its top bits when multiplied by 16. left_ is 0 at the
        // start of each size because decode has counted the previous chunk down; 1a then reads as
        // 1, and 1 * 16 + 10 = 26.
        if (left_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
        left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
        phase_ = Phase::size;
        return true;
      }
      if (phase_ == Phase::size_start) return false;
      if (byte == ';') {
        phase_ = Phase::extension;
        return true;
      }
      if (byte != '\r') return false;
      phase_ = Phase::size_lf;
      return true;
    case Phase::extension:
      if (byte == '\r') phase_ = Phase::size_lf;
      // A bare LF inside an extension fails the body, because only CR may end the line.
      return byte != '\n';
    case Phase::size_lf:
      if (byte != '\n') return false;
      // Size 0 marks the last chunk, after which only one more CRLF is accepted.
      phase_ = left_ == 0 ? Phase::last_cr : Phase::data;
      return true;
    case Phase::data_cr:
    case Phase::last_cr:
      if (byte != '\r') return false;
      phase_ = phase_ == Phase::data_cr ? Phase::data_lf : Phase::last_lf;
      return true;
    case Phase::data_lf:
      if (byte != '\n') return false;
      line_length_ = 0;
      phase_ = Phase::size_start;
      return true;
    case Phase::last_lf:
      if (byte != '\n') return false;
      phase_ = Phase::done;
      return true;
    default:
      return false;
  }
}

}  // namespace tolkaris::api
