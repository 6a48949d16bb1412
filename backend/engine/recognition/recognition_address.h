#pragma once

#include <stdexcept>
#include <string>

namespace tolkaris::engine {

// A recognition address that cannot be used; the message says why and never repeats the address
// (it may carry credentials).
class RecognitionAddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the streaming recognition service listens, taken apart for the resolver, TLS and the
// WebSocket handshake.
struct RecognitionAddress {
  std::string host;  // for resolving, SNI and certificate checks: an IPv6 literal without brackets
  std::string port;  // "443" when the address names none
  std::string path;  // "/v1/listen" when the address has no path or only "/"
  bool host_is_ip = false;

  // The Host header value: "host:port", an IPv6 literal in brackets.
  [[nodiscard]] std::string authority() const;
};

// Parses a "wss://host[:port][/path][?query]" address (scheme in any case, IPv6 hosts in
// brackets; the query is dropped, the engine writes its own). Throws RecognitionAddressError.
RecognitionAddress parse_recognition_address(const std::string& url);

}  // namespace tolkaris::engine
