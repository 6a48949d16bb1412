// The multipart body of a personal-voice upload, read by the streamed route as it arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  tolkaris::fuzz::serve_raw(tolkaris::fuzz::make_request("POST", "/api/custom-voice",
                                                         "Content-Type: multipart/form-data; boundary=b0\r\n", body));
  return 0;
}
