/*
 * Hands out a string piece by piece; a read of 0 bytes means the end, so `chunk` and `capacity`
 * must be above zero.
 */
#include "support/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace tolkaris::testing {

MemoryStream::MemoryStream(std::string bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}

std::size_t MemoryStream::read(char* buffer, std::size_t capacity) {
  const std::size_t n = std::min({capacity, chunk_, bytes_.size() - at_});
  std::memcpy(buffer, bytes_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace tolkaris::testing
