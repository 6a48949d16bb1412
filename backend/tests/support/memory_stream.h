#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "engine/net/http_client.h"

namespace tolkaris::testing {

// A response body held in memory, for code that reads speech as a stream: status 200, no headers,
// at most `chunk` bytes a read, then 0 at the end. Closing it changes nothing.
class MemoryStream final : public net::HttpStream {
 public:
  explicit MemoryStream(std::string bytes, std::size_t chunk = std::numeric_limits<std::size_t>::max());
  [[nodiscard]] long status() const override { return 200; }
  [[nodiscard]] const std::string& reason() const override { return reason_; }
  [[nodiscard]] const net::HeaderList& headers() const override { return headers_; }
  std::size_t read(char* buffer, std::size_t capacity) override;
  void close() override {}

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  std::string reason_ = "OK";
  net::HeaderList headers_;
};

}  // namespace tolkaris::testing
