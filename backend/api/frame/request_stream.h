#pragma once

#include <cstdint>
#include <cstddef>

#include <httplib.h>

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
// name that is not a token (a blank before the colon) are invalid.
BodyFraming body_framing(const httplib::Request& req);

// One request read from a connection: the head as it arrives, then exactly the body its framing
// delimits and nothing after it, so the bytes of a following request are never read as this one's
// body, and whether the body was read to its end is known once the request is answered. A chunked
// body's framing is checked byte by byte as it passes: anything but hex sizes, extensions and CRLF
// line ends, or trailer fields, fails the read. One request on one thread; not thread-safe.
class RequestStream final : public httplib::Stream {
 public:
  explicit RequestStream(httplib::Stream& connection) : connection_(connection) {}

  // Called once the head is parsed; reads before it pass through.
  void begin_body(const BodyFraming& framing);
  // The body has been read to its end (at once for a request without one), so the connection's
  // next bytes begin the next request.
  [[nodiscard]] bool body_consumed() const { return phase_ == Phase::done; }

  bool is_readable() const override;
  bool is_writable() const override { return connection_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override { return connection_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return connection_.socket(); }

 private:
  enum class Phase {
    head,
    length,        // left_ bytes of a Content-Length body to come
    size_start,    // the first hex digit of a chunk size
    size,          // more hex digits, ";" or CR
    extension,     // a chunk extension up to CR
    size_lf,
    data,          // left_ bytes of chunk data to come
    data_cr,
    data_lf,
    last_cr,       // after the last chunk: only the closing CRLF (no trailer fields)
    last_lf,
    done,
    unread,        // a body that is never read (unusable framing)
    failed,        // framing broken mid-body
  };

  bool step_chunk_framing(char byte);

  httplib::Stream& connection_;
  Phase phase_ = Phase::head;
  std::uint64_t left_ = 0;
  std::size_t line_length_ = 0;  // of the current chunk-size line, which the library buffers whole
};

}  // namespace tolkaris::api
