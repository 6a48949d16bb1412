// What opening the speech output costs per unit on the headless audio rig: open + start of a
// playback stream on "Headphones" at the speech rate, its first 20 ms block written, and the
// stop + close that lets the block play out. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine/audio/shared_audio_layer.h"
#include "support/audio_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

void print(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
  std::printf("%-34s n=%2zu  median=%7.2f ms  p90=%7.2f ms  max=%7.2f ms\n", name, v.size(), at(0.5), at(0.9),
              v.back());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  tolkaris::testing::AudioRig::shared();
  auto& layer = tolkaris::engine::shared_audio_layer();
  if (!layer.available()) {
    std::fprintf(stderr, "bench_output_open: %s\n", layer.init_error().c_str());
    return 1;
  }
  const auto device = tolkaris::testing::AudioRig::device_index(layer, "Headphones");
  const tolkaris::engine::OutputStreamParams params{device, 2, 24000};
  const std::vector<std::int16_t> block(480 * 2, 100);
  std::vector<double> open_start;
  std::vector<double> first_write;
  std::vector<double> stop_close;
  std::vector<double> warm_write;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    auto stream = layer.open_output(params);
    stream->start();
    const auto t1 = Clock::now();
    stream->write(block.data(), 480);
    const auto t2 = Clock::now();
    stream->stop();
    stream->close();
    const auto t3 = Clock::now();
    open_start.push_back(ms(t1 - t0));
    first_write.push_back(ms(t2 - t1));
    stop_close.push_back(ms(t3 - t2));
  }
  // The same unit on a stream kept open: only the write.
  auto warm = layer.open_output(params);
  warm->start();
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    warm->write(block.data(), 480);
    warm_write.push_back(ms(Clock::now() - t0));
  }
  warm->stop();
  warm->close();
  std::printf("bench_output_open: the speech output on the rig's \"Headphones\" (24 kHz stereo)\n");
  print("open + start", open_start);
  print("first 20 ms block written", first_write);
  print("stop (plays out) + close", stop_close);
  print("20 ms block on a warm stream", warm_write);
  return 0;
}
