#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/frame/http_exchange.h"

namespace tolkaris::api {

// How a request delimits its body, as its head declares it.
struct BodyFraming {
  enum class Kind {
    none,         // neither Content-Length nor Transfer-Encoding: no body
    length,       // Content-Length bytes (every copy of the field agrees)
    chunked,      // Transfer-Encoding: chunked
    invalid,      // a head two readers could take differently: refused with 400
    unsupported,  // a transfer coding other than chunked: refused with 501
  };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for `length`; a value beyond any integer reads as the largest one

  // The request may carry body bytes; where an unusable head's body ends is unknown, so it counts too.
  [[nodiscard]] bool has_body() const { return kind != Kind::none && (kind != Kind::length || length > 0); }
};

// The framing of a parsed request head. Both Content-Length and Transfer-Encoding, Content-Length
// copies that differ or are not plain decimal digits, more than one Transfer-Encoding field, chunked
// not last or applied twice, Transfer-Encoding in an HTTP/1.0 request, two Host fields and a field
// name that is not a token are invalid.
BodyFraming body_framing(const HttpRequest& req);

// Takes a connection's bytes after a request head and gives out exactly the body its framing
// delimits and nothing after it, so the bytes of a following request are never read as this one's
// body. A chunked body's framing is checked byte by byte as it passes: anything but hex sizes,
// extensions and CRLF line ends, or trailer fields, fails it. Not thread-safe.
class BodyDecoder {
 public:
  explicit BodyDecoder(const BodyFraming& framing);

  // Decodes from the front of `input` up to the body's end at most, handing each run of body data
  // to `data` (which returns false to stop at once); returns how many bytes of `input` it used.
  template <typename DataSink>
  std::size_t decode(std::string_view input, DataSink&& data) {
    std::size_t used = 0;
    while (used < input.size() && !done() && !failed()) {
      if (phase_ == Phase::length || phase_ == Phase::data) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input.size() - used));
        const bool more = data(input.substr(used, n));
        used += n;
        left_ -= n;
        if (left_ == 0) phase_ = phase_ == Phase::length ? Phase::done : Phase::data_cr;
        if (!more) break;
      } else {
        if (!step_chunk_framing(input[used])) phase_ = Phase::failed;
        ++used;
      }
    }
    return used;
  }

  [[nodiscard]] bool done() const { return phase_ == Phase::done; }
  [[nodiscard]] bool failed() const { return phase_ == Phase::failed; }

 private:
  enum class Phase {
    length,      // left_ bytes of a Content-Length body to come
    size_start,  // the first hex digit of a chunk size
    size,        // more hex digits, ";" or CR
    extension,   // a chunk extension up to CR
    size_lf,
    data,  // left_ bytes of chunk data to come
    data_cr,
    data_lf,
    last_cr,  // after the last chunk: only the closing CRLF (no trailer fields)
    last_lf,
    done,
    failed,  // framing broken mid-body, or a body that cannot be delimited
  };

  bool step_chunk_framing(char byte);

  Phase phase_ = Phase::done;
  std::uint64_t left_ = 0;
  std::size_t line_length_ = 0;  // of the current chunk-size line
};

}  // namespace tolkaris::api
