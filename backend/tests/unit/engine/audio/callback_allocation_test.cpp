// Counts heap allocations made on the calling thread, to show the capture callback makes none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine/audio/mic_stream.h"
#include "support/scripted_audio_layer.h"

namespace {
// One count per thread, so allocations on other threads do not disturb the measurement.
thread_local std::size_t g_allocations = 0;
}

void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc may return null for size 0, so one byte is asked for and null can only mean that memory
  // ran out. The matching deletes must use free.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tolkaris::engine {
namespace {

TEST(MicCallback, CopiesIntoTheRingWithoutAllocatingEvenWhenFull) {
  testing::ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  mic.start();
  InputCallback callback = layer.running_input_callback();
  ASSERT_TRUE(callback);
  const std::vector<std::int16_t> block(960, 7);

  const std::size_t before = g_allocations;
  for (int i = 0; i < 600; ++i) {
    // Every fiftieth call reports an overflow, 12 of the 600, so that path is measured too.
    callback(block.data(), 960, i % 50 == 0 ? AUDIO_STATUS_INPUT_OVERFLOW : AUDIO_STATUS_NONE);
  }
  const std::size_t during = g_allocations - before;

  EXPECT_EQ(during, 0U);
  // Nothing reads the ring here: it fills at 500 blocks, and the other 100 are dropped and
  // counted.
  EXPECT_EQ(mic.queued_blocks(), 500U);
  EXPECT_EQ(mic.dropped_blocks(), 100U);
  mic.stop();
}

}  // namespace
}  // namespace tolkaris::engine
