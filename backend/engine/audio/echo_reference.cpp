/*
 * Mixes the output's blocks down to mono and splits them into ring chunks for the reader, each
 * published by advancing the write position.
 */
#include "engine/audio/echo_reference.h"

#include <algorithm>

namespace tolkaris::engine {

void EchoReference::push(const std::int16_t* interleaved, std::size_t frames, int channels, int sample_rate,
                         double at_s, bool resumed) noexcept {
  if (interleaved == nullptr || frames == 0 || channels <= 0 || sample_rate <= 0) return;
  const auto step = static_cast<std::size_t>(channels);
  // Later pieces of one block follow the first without a gap; their stamp says so.
  double piece_at = at_s;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t write = write_pos_.load(std::memory_order_relaxed);
    // The acquire pairs with the release in drain(), so a slot is refilled only after the reader
    // has finished with it.
    if (write - read_pos_.load(std::memory_order_acquire) >= CHUNKS) {
      dropped_.fetch_add(frames - done, std::memory_order_relaxed);
      return;
    }
    Chunk& chunk = ring_[write % CHUNKS];
    const std::size_t n = std::min(CHUNK_FRAMES, frames - done);
    const std::int16_t* in = interleaved + done * step;
    for (std::size_t i = 0; i < n; ++i) {
      int sum = 0;
      for (std::size_t c = 0; c < step; ++c) sum += in[i * step + c];
      chunk.samples[i] = static_cast<std::int16_t>(sum / channels);
    }
    chunk.frames = n;
    chunk.sample_rate = sample_rate;
    chunk.at_s = piece_at;
    chunk.resumed = resumed && done == 0;
    // At 24000 Hz, 2500 frames become chunks of 1024, 1024 and 452, each full one moving the next
    // stamp by about 42.7 ms.
    piece_at += static_cast<double>(n) / sample_rate;
    write_pos_.store(write + 1, std::memory_order_release);
    done += n;
  }
}

}  // namespace tolkaris::engine
