// Whole raw HTTP requests (one connection's bytes, possibly several pipelined requests) through
// the server's request processing, the pipeline and the routes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolkaris::fuzz::serve_raw(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
