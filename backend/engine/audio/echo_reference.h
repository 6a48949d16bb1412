#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolkaris::engine {

// What one output of the program plays, handed to the echo canceller as its reference: the output's
// writer pushes every block it hands to the device, stamped with the moment its first frame is heard
// (or, where the output cannot tell, the moment it was handed over), and says which block starts
// its sound afresh (the first of a text, which may follow a silence); the canceller drains the
// blocks on the thread that moves microphone audio towards recognition.
//
// Queue: a preallocated ring of CHUNKS chunks of at most CHUNK_FRAMES mono samples each (about 8 s
// of speech at 24000 Hz). When it is full the newest samples are dropped and counted: a canceller
// that stopped draining only loses reference it would not have used.
//
// Thread safety: push() from one writer thread at a time; it never allocates, locks or blocks, so
// an audio callback may call it too. drain() from one reader thread at a time.
class EchoReference {
 public:
  static constexpr std::size_t CHUNK_FRAMES = 1024;
  static constexpr std::size_t CHUNKS = 192;

  struct Chunk {
    double at_s = 0.0;    // monotonic seconds at which the block's first frame is heard
    int sample_rate = 0;  // the output's rate
    // The output may have run dry before this block: it follows the one before only if its stamp
    // says so. Other blocks play straight after the one before, whatever their stamp says.
    bool resumed = false;
    std::size_t frames = 0;
    std::array<std::int16_t, CHUNK_FRAMES> samples{};  // mono: the channels' mean
  };

  EchoReference() : ring_(CHUNKS) {}
  EchoReference(const EchoReference&) = delete;
  EchoReference& operator=(const EchoReference&) = delete;

  // `frames` interleaved frames of `channels` channels at `sample_rate`, heard from `at_s` on;
  // `resumed`: the output may have run dry before them (see Chunk::resumed).
  void push(const std::int16_t* interleaved, std::size_t frames, int channels, int sample_rate, double at_s,
            bool resumed = false) noexcept;

  // Calls `take(const Chunk&)` for every chunk pushed since the last drain, oldest first.
  template <typename Take>
  void drain(Take&& take) {
    std::size_t read = read_pos_.load(std::memory_order_relaxed);
    const std::size_t write = write_pos_.load(std::memory_order_acquire);
    for (; read != write; ++read) take(ring_[read % CHUNKS]);
    read_pos_.store(read, std::memory_order_release);
  }

  // Samples dropped because the ring was full, since construction.
  [[nodiscard]] std::uint64_t dropped_frames() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::vector<Chunk> ring_;
  std::atomic<std::size_t> write_pos_{0};
  std::atomic<std::size_t> read_pos_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tolkaris::engine
