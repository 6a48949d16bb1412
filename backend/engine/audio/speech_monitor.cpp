#include "engine/audio/speech_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "engine/support/console.h"
#include "engine/support/perf_trace.h"

namespace tolkaris::engine {
namespace {

// How often an idle writer looks whether its device is still there.
constexpr std::chrono::milliseconds kIdleCheck{200};

}  // namespace

SpeechMonitor::SpeechMonitor(AudioLayer& audio, OutputStreamParams params, int source_channels, double gain,
                             WarningCallback on_warning)
    : audio_(audio),
      source_channels_(source_channels == 2 ? 2 : 1),
      channels_(params.channels == 2 ? 2 : 1),
      gain_(std::isfinite(gain) ? std::clamp(gain, 0.0, 1.0) : 1.0),
      write_frames_(static_cast<unsigned long>(std::max(1, params.sample_rate * WRITE_BLOCK_MS / 1000))),
      on_warning_(std::move(on_warning)),
      ring_(static_cast<std::size_t>(QUEUE_SECONDS * std::max(1, params.sample_rate)) *
            static_cast<std::size_t>(source_channels_)) {
  params.channels = channels_;
  try {
    std::shared_ptr<AudioStream> stream = audio_.open_output(params);
    try {
      stream->start();
    } catch (...) {
      close_audio_stream(stream.get(), "MONITOR");
      throw;
    }
    stream_ = std::move(stream);
  } catch (const std::exception& e) {
    failed_.store(true, std::memory_order_release);
    warn_once(UNAVAILABLE_WARNING, e.what());
    return;
  }
  safe_print("BRAIN MONITOR ->", params.device ? std::to_string(*params.device) : std::string("default"),
             "gain=" + std::to_string(gain_));
  writer_ = std::thread([this] { run(); });
}

SpeechMonitor::~SpeechMonitor() { stop(); }

std::size_t SpeechMonitor::queued() const {
  return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
}

void SpeechMonitor::offer(const std::int16_t* samples, unsigned long frames, bool first_of_text) noexcept {
  if (failed_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire) || frames == 0) return;
  const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(source_channels_);
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  if (ring_.size() - (head - tail) < count) {
    // Reported by the writer: a print or a callback here would hold up the cable.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t at = head % ring_.size();
  const std::size_t first = std::min(count, ring_.size() - at);
  std::memcpy(ring_.data() + at, samples, first * sizeof(std::int16_t));
  std::memcpy(ring_.data(), samples + first, (count - first) * sizeof(std::int16_t));
  if (first_of_text) {
    text_offered_at_.store(monotonic_seconds(), std::memory_order_relaxed);
    text_mark_.store(head, std::memory_order_relaxed);
  }
  head_.store(head + count, std::memory_order_release);
  // One wake per idle spell: the writer clears the flag before it looks at the queue again.
  if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) wake_.release();
}

void SpeechMonitor::run() noexcept {
  std::vector<std::int16_t> block(write_frames_ * static_cast<std::size_t>(source_channels_));
  std::vector<std::int16_t> out;
  out.reserve(write_frames_ * 2);
  const auto report_drops = [this] {
    if (const unsigned long drops = dropped_.load(std::memory_order_relaxed); drops != 0) {
      warn_once(BEHIND_WARNING, "dropped_blocks=" + std::to_string(drops));
    }
  };
  while (!stopping_.load(std::memory_order_acquire)) {
    report_drops();
    std::size_t available = queued();
    if (available == 0) {
      wake_pending_.store(false, std::memory_order_release);
      if (queued() == 0 && !wake_.try_acquire_for(kIdleCheck)) {
        // Nothing to play: a device removed in the meantime shows here rather than at the next text.
        if (!stream_->is_active()) {
          failed_.store(true, std::memory_order_release);
          warn_once(LOST_WARNING, "the stream ended while idle");
          return;
        }
      }
      continue;
    }
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t count = std::min(available, block.size());
    const std::size_t at = tail % ring_.size();
    const std::size_t first = std::min(count, ring_.size() - at);
    std::memcpy(block.data(), ring_.data() + at, first * sizeof(std::int16_t));
    std::memcpy(block.data() + first, ring_.data(), (count - first) * sizeof(std::int16_t));
    tail_.store(tail + count, std::memory_order_release);

    const std::size_t mark = text_mark_.load(std::memory_order_relaxed);
    if (mark != SIZE_MAX && mark >= tail && mark < tail + count) {
      text_mark_.store(SIZE_MAX, std::memory_order_relaxed);
      last_start_delay_.store(monotonic_seconds() - text_offered_at_.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
    }
    convert({block.data(), count}, source_channels_, channels_, gain_, out);
    try {
      stream_->write(out.data(), static_cast<unsigned long>(out.size() / static_cast<std::size_t>(channels_)));
    } catch (const std::exception& e) {
      failed_.store(true, std::memory_order_release);
      warn_once(LOST_WARNING, e.what());
      return;
    }
  }
  // Audio dropped during the last write was skipped all the same.
  report_drops();
}

void SpeechMonitor::stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  wake_.release();
  try {
    // A second stop waits for the first: the writer is joined and the stream closed once.
    std::lock_guard lock(stop_mutex_);
    if (writer_.joinable()) writer_.join();
    std::shared_ptr<AudioStream> stream = std::move(stream_);
    close_audio_stream(stream.get(), "MONITOR");
  } catch (...) {
    // Only a failing mutex or join can land here; the writer has been told to end.
  }
}

std::optional<double> SpeechMonitor::last_start_delay() const {
  const double delay = last_start_delay_.load(std::memory_order_relaxed);
  return delay >= 0.0 ? std::optional<double>(delay) : std::nullopt;
}

void SpeechMonitor::warn_once(std::string_view warning, const std::string& detail) noexcept {
  // Each kind of trouble is told once; a later, different one (lost after behind) is told too.
  const unsigned kind = warning == BEHIND_WARNING ? 1U : 2U;
  if ((warned_.fetch_or(kind) & kind) != 0) return;
  try {
    safe_print("BRAIN MONITOR WARN ->", std::string(warning), detail);
    if (on_warning_) on_warning_(std::string(warning));
  } catch (...) {
    // A warning that cannot be told changes nothing for the broadcast.
  }
}

void SpeechMonitor::convert(std::span<const std::int16_t> samples, int from, int to, double gain,
                            std::vector<std::int16_t>& out) {
  from = from == 2 ? 2 : 1;
  to = to == 2 ? 2 : 1;
  const std::size_t frames = samples.size() / static_cast<std::size_t>(from);
  out.resize(frames * static_cast<std::size_t>(to));
  for (std::size_t f = 0; f < frames; ++f) {
    // A mono monitor of a stereo source takes the left channel: the player writes both alike.
    const double scaled = std::round(static_cast<double>(samples[f * static_cast<std::size_t>(from)]) * gain);
    const auto value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    for (int c = 0; c < to; ++c) out[f * static_cast<std::size_t>(to) + static_cast<std::size_t>(c)] = value;
  }
}

}  // namespace tolkaris::engine
