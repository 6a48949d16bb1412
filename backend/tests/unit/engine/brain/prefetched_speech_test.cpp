#include "engine/brain/prefetched_speech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

namespace tolkaris::engine {
namespace {

// A speech response over fixed bytes, handed out a fetch block at a time.
class FixedSpeech final : public net::HttpStream {
 public:
  explicit FixedSpeech(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] long status() const override { return 200; }
  [[nodiscard]] const std::string& reason() const override { return reason_; }
  [[nodiscard]] const net::HeaderList& headers() const override { return headers_; }
  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  void close() override {}

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::string reason_ = "OK";
  net::HeaderList headers_;
};

std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  return bytes;
}

// The catch-up reads how much of a unit has played from read_bytes(); a long unit's played bytes
// are dropped from the buffer as it goes, and the count must not start again from there.
TEST(PrefetchedSpeechTest, ReadCountRunsFromTheFirstByteWhilePlayedBytesAreDropped) {
  const std::string speech = pattern(10 * 96000 + 123);  // ten seconds at 24 kHz
  auto buffer = std::make_shared<PrefetchedSpeech>();
  buffer->fetch([&](const std::string&) { return std::make_unique<FixedSpeech>(speech); }, "text", {});
  ASSERT_TRUE(buffer->complete());

  auto reader = buffer->reader();
  std::string heard;
  char block[5000];
  while (const std::size_t n = reader->read(block, sizeof block)) {
    heard.append(block, n);
    ASSERT_EQ(buffer->read_bytes(), heard.size());
    ASSERT_EQ(buffer->unread_bytes(), speech.size() - heard.size());
  }
  EXPECT_EQ(heard, speech);
  EXPECT_EQ(buffer->read_bytes(), speech.size());
}

}  // namespace
}  // namespace tolkaris::engine
