// The capture callback's cost, and block delivery on real PortAudio (the headless audio rig) while
// both cores are busy: inter-arrival jitter at the consumer and blocks dropped. Prints figures only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/audio/mic_stream.h"
#include "engine/audio/shared_audio_layer.h"
#include "support/audio_rig.h"
#include "support/scripted_audio_layer.h"

namespace {

using tolkaris::engine::AudioBlock;
using tolkaris::engine::BrainRuntimeSettings;
using tolkaris::engine::MicStream;
using tolkaris::testing::ScriptedAudioLayer;

// One 20 ms block copied into the ring; the ring is drained outside the timed part.
void BM_CaptureCallback(benchmark::State& state) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  mic.start();
  auto callback = layer.running_input_callback();
  // At 48 kHz, 960 mono samples last 20 ms (960 / 48000); at two bytes each they are the 1920
  // bytes counted per iteration below.
  const std::vector<std::int16_t> block(960, 1000);
  std::size_t queued = 0;
  for (auto _ : state) {
    callback(block.data(), 960, 0);
    // Draining once QUEUE_BLOCKS calls have gone in keeps the timed calls on the path that stores
    // a block; a "dropped" counter above zero would mean the figure also holds some drops.
    if (++queued == MicStream::QUEUE_BLOCKS) {
      state.PauseTiming();
      // The zero timeout ends the drain as soon as nothing is queued, instead of waiting for a
      // block nobody will feed.
      while (mic.next_chunk_for(std::chrono::milliseconds(0))) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.counters["dropped"] = static_cast<double>(mic.dropped_blocks());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920);
  mic.stop();
}
BENCHMARK(BM_CaptureCallback);

// The callback when the sender has stalled and the queue is full: the drop path.
void BM_CaptureCallbackQueueFull(benchmark::State& state) {
  ScriptedAudioLayer layer({{.name = "Mic", .inputs = 1}}, 0);
  BrainRuntimeSettings settings;
  MicStream mic(settings, layer);
  mic.start();
  auto callback = layer.running_input_callback();
  const std::vector<std::int16_t> block(960, 1000);
  // The queue is filled before timing starts and nothing reads from it, so even the first timed
  // call takes the drop path.
  for (std::size_t i = 0; i < MicStream::QUEUE_BLOCKS; ++i) {
    callback(block.data(), 960, 0);
  }
  for (auto _ : state) {
    callback(block.data(), 960, 0);
  }
  mic.stop();
}
BENCHMARK(BM_CaptureCallbackQueueFull);

void busy(std::atomic<bool>& done) {
  // Being volatile, x must really be loaded and stored on each pass, so the compiler cannot remove
  // the loop. The unsigned product may wrap freely.
  volatile std::uint64_t x = 0;
  while (!done.load(std::memory_order_relaxed)) {
    x = x * 6364136223846793005ULL + 1;
  }
}

// Captures from the rig's microphone for `seconds` with every core spinning and prints the figures.
void capture_under_load(double seconds) {
  tolkaris::testing::AudioRig rig;
  auto& layer = tolkaris::engine::shared_audio_layer();
  if (!layer.available()) {
    std::printf("audio layer unavailable: %s\n", layer.init_error().c_str());
    return;
  }
  BrainRuntimeSettings settings;
  settings.input_device_id =
      tolkaris::testing::AudioRig::device_index(layer, tolkaris::testing::AudioRig::kMicrophoneName);
  MicStream mic(settings, layer);

  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  // hardware_concurrency() may return 0 when the count is unknown; one spinning thread is started
  // even then.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    load.emplace_back(busy, std::ref(done));
  }

  mic.start();
  std::vector<double> arrivals;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    // A wait that times out adds no arrival and goes back to the deadline check, so a silent
    // microphone ends the loop at most about 200 ms late.
    if (auto block = mic.next_chunk_for(std::chrono::milliseconds(200))) {
      arrivals.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const auto dropped = mic.dropped_blocks();
  mic.stop();
  // The load spins until the capture has stopped. The threads hold a reference to done, so they
  // must be joined before it goes out of scope.
  done = true;
  for (auto& t : load) {
    t.join();
  }

  // Leaving out the first block, n arrivals give n - 2 gaps. Three are the least that keep the
  // mean from dividing by zero and sorted.back() from reading an empty vector.
  if (arrivals.size() < 3) {
    std::printf("capture under load: only %zu blocks arrived\n", arrivals.size());
    return;
  }
  // Skip the first block: it waits for the stream to start.
  std::vector<double> gaps;
  for (std::size_t i = 2; i < arrivals.size(); ++i) {
    gaps.push_back(arrivals[i] - arrivals[i - 1]);
  }
  double mean = 0;
  for (double g : gaps) mean += g;
  mean /= static_cast<double>(gaps.size());
  double var = 0;
  for (double g : gaps) var += (g - mean) * (g - mean);
  const double stddev = std::sqrt(var / static_cast<double>(gaps.size()));
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  // The index is cut to a whole number: with 499 gaps, 0.99 * 498 = 493.02 picks element 493.
  const double p99 = sorted[static_cast<std::size_t>(0.99 * static_cast<double>(sorted.size() - 1))];
  // The span covers just the gaps kept above, so 498 gaps over 9960 ms give a pace of 1.000; a
  // lower pace means blocks came slower than real time.
  const double span = arrivals.back() - arrivals[1];
  std::printf(
      "capture under load (%u spinning threads, %.0f s): %zu blocks, %.2f ms a block on average "
      "(expected 20), inter-arrival stddev %.2f ms, p99 %.2f ms, max %.2f ms, blocks dropped %llu, "
      "pace %.3f of real time\n",
      cores, seconds, arrivals.size(), mean, stddev, p99, sorted.back(), static_cast<unsigned long long>(dropped),
      (static_cast<double>(gaps.size()) * 20.0) / span);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The load test runs after the microbenchmarks, so its spinning threads cannot disturb their
  // timings.
  capture_under_load(10.0);
  return 0;
}
