/*
 * Moves microphone audio from the device's callback to a consumer thread through a preallocated
 * ring of fixed-size slots. The constructor opens a stream, falling back to other devices, and
 * sizes the ring from the format obtained; start() then lets callbacks run. The callback alone
 * advances the write position, while the consumer polls for blocks, passes them through the echo
 * canceller if there is one, and also does the status printing and the watch for a silent device.
 * stop() is final, because it gives up the stream and discards what is queued.
 */
#include "engine/audio/mic_stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/support/console.h"

namespace tolkaris::engine {
namespace {

std::string device_label(const std::optional<int>& device) {
  return device ? std::to_string(*device) : std::string("default");
}

// Waking the consumer from the capture callback would take a system call there, so the consumer
// sleeps until the next block is due and, when it is late, looks again this often per block period.
constexpr int LATE_LOOKS_PER_BLOCK = 4;

}  // namespace

MicStream::MicStream(const BrainRuntimeSettings& settings, AudioLayer& audio) : settings_(settings), audio_(audio) {
  if (!audio_.available()) {
    throw std::runtime_error(std::string(AUDIO_RUNTIME_UNAVAILABLE));
  }
  stream_ = open_with_fallback();
  // The ring is sized for the block of the stream that opened; the callback only runs after start().
  frame_samples_ = static_cast<std::size_t>(format_.channels);
  block_samples_ = static_cast<std::size_t>(format_.block_frames) * frame_samples_;
  ring_.assign(QUEUE_BLOCKS * block_samples_, 0);
  // Slots have a fixed size, so the samples really held by each are counted here.
  slot_samples_.assign(QUEUE_BLOCKS, 0);
  // For example, 480 frames at 48000 Hz give 10000 microseconds.
  block_period_ =
      std::chrono::microseconds(static_cast<long long>(format_.block_frames) * 1'000'000 / format_.sample_rate);
  // The floor keeps the consumer's late looks at least 250 microseconds apart.
  block_period_ = std::max(block_period_, std::chrono::microseconds(1000));
}

MicStream::~MicStream() { stop(); }

void MicStream::start() {
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped() || !stream_) {
    return;
  }
  stream_->start();
  // Set after the device has started, so check_device() does not count the time before that as
  // silence.
  started_.store(true, std::memory_order_release);
}

void MicStream::stop() noexcept {
  try {
    std::lock_guard stop_lock(stop_mutex_);
    // Raised before the stream is closed, so a callback arriving in the meantime returns without
    // queueing.
    stop_flag_.store(true, std::memory_order_release);
    std::unique_ptr<AudioStream> stream = std::move(stream_);
    close_audio_stream(stream.get(), "INPUT");
    stream.reset();
    std::lock_guard consumer_lock(consumer_mutex_);
    // Discards the queued blocks. The consumer lock matters: a pop_block() halfway through would
    // otherwise store its older read position over this one.
    read_pos_.store(write_pos_.load(std::memory_order_acquire), std::memory_order_release);
  } catch (...) {
    // Only a failing mutex can land here; the stop flag is set either way and the callback idles.
  }
}

std::size_t MicStream::queued_blocks() const {
  return write_pos_.load(std::memory_order_acquire) - read_pos_.load(std::memory_order_acquire);
}

// Waits in slices of STOP_POLL so that a stop is noticed even when no audio arrives; a slice that
// times out is simply repeated.
std::optional<AudioBlock> MicStream::next_chunk() {
  while (!stopped()) {
    if (auto block = next_chunk_for(STOP_POLL)) {
      return block;
    }
  }
  return std::nullopt;
}

// Returns nothing on a stop or at the deadline. The queue is looked at before the deadline is
// checked, so a zero timeout still takes a block that is waiting.
std::optional<AudioBlock> MicStream::next_chunk_for(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    report_status();
    check_device();
    if (stopped()) {
      return std::nullopt;
    }
    const auto now = Clock::now();
    if (auto block = pop_block()) {
      next_block_due_ = now + block_period_;
      // Runs on the consumer's thread, after pop_block() has released its lock, so neither the
      // callback nor stop() waits for the canceller.
      if (echo_canceller_ != nullptr) echo_canceller_->process(*block);
      return block;
    }
    if (now >= deadline) {
      return std::nullopt;
    }
    // Before the next block is due there is nothing to find; after it, the device is late (or
    // delivers in bursts) and a few looks per period keep the delay small.
    auto wake = next_block_due_ > now ? next_block_due_ : now + block_period_ / LATE_LOOKS_PER_BLOCK;
    // With 10 ms blocks the consumer sleeps until 10 ms after the last one it took, then looks
    // every 2.5 ms, but never sleeps past the deadline.
    std::this_thread::sleep_until(std::min(wake, deadline));
  }
}

std::optional<AudioBlock> MicStream::pop_block() {
  std::lock_guard lock(consumer_mutex_);
  // Checked under the lock, since stop() raises its flag before taking this lock to empty the
  // queue.
  if (stopped()) {
    return std::nullopt;
  }
  const std::size_t read = read_pos_.load(std::memory_order_relaxed);
  if (read == write_pos_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  const std::size_t slot = read % QUEUE_BLOCKS;
  const std::int16_t* samples = ring_.data() + slot * block_samples_;
  AudioBlock block(samples, samples + slot_samples_[slot]);
  // Advanced only after the copy, because from here on the callback may overwrite the slot.
  read_pos_.store(read + 1, std::memory_order_release);
  return block;
}

// Judges the device by whether the callback count moves between polls, not by queued audio, so a
// full ring does not look like a lost device. Once the loss is recorded the early return keeps it
// from being reported again.
void MicStream::check_device() {
  if (!started_.load(std::memory_order_acquire) || device_lost()) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t seen = callbacks_.load(std::memory_order_relaxed);
  // The first look after the start only begins the timing. A consumer that stayed away for long
  // finds a changed count here and restarts the timing instead of reporting a loss.
  if (seen != callbacks_seen_ || callbacks_moved_at_ == std::chrono::steady_clock::time_point{}) {
    callbacks_seen_ = seen;
    callbacks_moved_at_ = now;
    return;
  }
  if (now - callbacks_moved_at_ >= DEVICE_SILENCE_LIMIT) {
    device_lost_.store(true, std::memory_order_release);
    safe_print("BRAIN MIC DEVICE LOST: no audio from the input device for",
               std::chrono::duration_cast<std::chrono::milliseconds>(now - callbacks_moved_at_).count(), "ms");
  }
}

void MicStream::report_status() {
  if (pending_status_.load(std::memory_order_relaxed) == AUDIO_STATUS_NONE) {
    return;
  }
  // Takes and clears the flags in one step; one raised after the load above is either included
  // here or left for the next poll.
  const unsigned status = pending_status_.exchange(AUDIO_STATUS_NONE, std::memory_order_relaxed);
  if (status != AUDIO_STATUS_NONE) {
    safe_print("BRAIN MIC STATUS:", describe_audio_status(status));
  }
}

// Runs in the device's callback, so it takes no lock, allocates nothing and leaves printing to
// report_status().
void MicStream::on_captured(const std::int16_t* samples, unsigned long frames, unsigned status) noexcept {
  callbacks_.fetch_add(1, std::memory_order_relaxed);
  if (status != AUDIO_STATUS_NONE) {
    pending_status_.fetch_or(status, std::memory_order_relaxed);
  }
  if (stop_flag_.load(std::memory_order_acquire)) {
    return;
  }
  const std::size_t write = write_pos_.load(std::memory_order_relaxed);
  // When the ring is full the new block is dropped and the queued ones stay; dropped_ counts
  // blocks, not samples.
  if (write - read_pos_.load(std::memory_order_acquire) >= QUEUE_BLOCKS) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t slot = write % QUEUE_BLOCKS;
  // Capped at one slot, so a larger delivery cannot spill into the next one.
  const std::size_t count = std::min(static_cast<std::size_t>(frames) * frame_samples_, block_samples_);
  std::memcpy(ring_.data() + slot * block_samples_, samples, count * sizeof(std::int16_t));
  slot_samples_[slot] = count;
  // The release publishes the samples and their count together with the new position, so both must
  // be written before it.
  write_pos_.store(write + 1, std::memory_order_release);
}

std::unique_ptr<AudioStream> MicStream::open_on_device(std::optional<int> device) {
  if (settings_.dtype != "int16") {
    throw AudioError("Unsupported capture sample format: " + settings_.dtype);
  }
  const int channels = std::max(1, settings_.channels);
  int rate = settings_.sample_rate;
  // Reads `rate` at each call, so after a rate fallback the same lambda gives the new rate and the
  // block size that goes with it.
  auto params = [&] {
    return InputStreamParams{device, channels, rate, static_cast<unsigned long>(settings_.chunk_frames_at(rate))};
  };

  if (std::optional<std::string> refusal = audio_.check_input_format(params())) {
    try {
      std::optional<int> index = device ? device : audio_.default_input_device();
      if (!index) {
        throw AudioError("No default input device");
      }
      const AudioDeviceInfo info = audio_.device_info(*index);
      const int fallback = static_cast<int>(info.default_sample_rate);
      if (fallback > 0 && fallback != rate) {
        safe_print("BRAIN INPUT SAMPLE RATE FALLBACK -> " + std::to_string(rate) + " to " + std::to_string(fallback) +
                   ": " + *refusal);
        rate = fallback;
      }
    } catch (const std::exception&) {
      // A failed lookup is not fatal: the stream is still tried at the requested rate, and
      // open_input() has the last word.
      safe_print("BRAIN INPUT SAMPLE RATE CHECK WARN ->", *refusal);
    }
  }

  safe_print("BRAIN INPUT ->", device_label(device));
  auto stream = audio_.open_input(params(), [this](const std::int16_t* samples, unsigned long frames, unsigned status) {
    on_captured(samples, frames, status);
  });
  // Recorded only once the open has succeeded, with the rate really used. The constructor divides
  // by this rate, hence the minimum of 1.
  format_ = CaptureFormat{device, std::max(1, rate), channels, settings_.chunk_frames_at(rate)};
  return stream;
}

std::unique_ptr<AudioStream> MicStream::open_with_fallback() {
  const std::optional<int> preferred = settings_.input_device_id;
  try {
    return open_on_device(preferred);
  } catch (const std::exception& e) {
    safe_print("BRAIN INPUT OPEN ERROR ->", e.what());
    refresh_devices();
  }

  // With device 3 preferred and 5 found by the search, the order is 3 (already tried above), 5,
  // then the default input.
  const std::optional<int> candidates[] = {preferred, find_input_device_index(), std::nullopt};
  for (const std::optional<int>& candidate : candidates) {
    // The preferred device has just failed; the default input (none) may be tried again.
    if (candidate && preferred && *candidate == *preferred) {
      continue;
    }
    try {
      auto stream = open_on_device(candidate);
      safe_print("BRAIN INPUT FALLBACK OPENED ->", device_label(candidate));
      return stream;
    } catch (const std::exception& e) {
      safe_print("BRAIN INPUT FALLBACK FAILED ->", device_label(candidate), e.what());
    }
  }
  throw std::runtime_error(std::string(MIC_OPEN_FAILED));
}

std::optional<int> MicStream::find_input_device_index() {
  if (!audio_.available()) {
    return std::nullopt;
  }
  try {
    const std::vector<AudioDeviceInfo> devices = audio_.devices();
    try {
      // A default input that cannot be read counts as no default; the device list still decides.
      if (std::optional<int> index = audio_.default_input_device(); index && *index >= 0) {
        if (audio_.device_info(*index).max_input_channels > 0) {
          return index;
        }
      }
    } catch (const std::exception&) {
    }
    // Without a usable default, the first listed device that has input channels and no virtual
    // name is taken.
    for (const AudioDeviceInfo& device : devices) {
      if (device.max_input_channels > 0 && !is_virtual_audio_name(device.name)) {
        return device.index;
      }
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    safe_print("BRAIN INPUT PICK ERROR:", e.what());
    return std::nullopt;
  }
}

// The list itself is discarded; a failing query is only logged, so the fallback attempts still
// follow.
void MicStream::refresh_devices() {
  if (!audio_.available()) {
    return;
  }
  try {
    (void)audio_.devices();
    safe_print("BRAIN PORTAUDIO DEVICES QUERIED");
  } catch (const std::exception& e) {
    safe_print("BRAIN PORTAUDIO DEVICE QUERY ERROR:", e.what());
  }
}

}  // namespace tolkaris::engine
