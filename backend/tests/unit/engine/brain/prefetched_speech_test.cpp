#include "engine/brain/prefetched_speech.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_stream.h"

namespace tolkaris::engine {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  return bytes;
}

// The catch-up reads how much of a unit has played from read_bytes(); a long unit's played bytes
// are dropped from the buffer as it goes, and the count must not start again from there.
TEST(PrefetchedSpeechTest, ReadCountRunsFromTheFirstByteWhilePlayedBytesAreDropped) {
  const std::string speech = counting_bytes(10 * 96000 + 123);  // ten seconds at 24 kHz
  auto buffer = std::make_shared<PrefetchedSpeech>();
  buffer->fetch([&](const std::string&) { return std::make_unique<testing::MemoryStream>(speech); }, "text", {});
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
