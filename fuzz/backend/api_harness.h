#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolkaris::fuzz {

// Hands raw request bytes to the local API as one connection would bring them: the frame's own
// connection code over an in-process socket pair, the pipeline and every route, with no listener.
// The process-wide application is made on first use: no audio devices, and a hosted service
// address where nothing listens, so routes that call out fail at once. Returns the bytes the
// server wrote back.
std::string serve_raw(std::string_view request);

// "METHOD path HTTP/1.1" with the headers every accepted request carries (Host, a bearer token),
// `extra_headers` (each ending in CRLF) and `body` with its Content-Length.
std::string make_request(std::string_view method, std::string_view path, std::string_view extra_headers,
                         std::string_view body);

}  // namespace tolkaris::fuzz
