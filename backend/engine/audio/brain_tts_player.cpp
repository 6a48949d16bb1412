#include "engine/audio/brain_tts_player.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "engine/support/console.h"
#include "engine/support/perf_trace.h"
#include "engine/support/text.h"

namespace tolkaris::engine {
namespace {

static_assert(std::endian::native == std::endian::little, "the speech stream is read as native float32");

constexpr std::string_view HEADPHONE_WORDS[] = {"airpods", "headphones", "headset", "buds", "earbuds"};

// `at` is when the speech was asked for; `now_name` names the moment the line marks.
TraceFields speech_fields(double started, const char* now_name) {
  return {{"provider", "brain_cartesia"}, {"at", trace_clock(started)}, {now_name, trace_clock(monotonic_seconds())}};
}

void close_quietly(net::HttpStream& response) noexcept {
  try {
    response.close();
  } catch (...) {
    // The speech response is being abandoned; a failing close changes nothing for the caller.
  }
}

}  // namespace

BrainTTSPlayer::BrainTTSPlayer(BrainRuntimeSettings& settings, SpeechSource source, AudioLayer& audio,
                               std::chrono::milliseconds idle_close)
    : settings_(settings), source_(std::move(source)), audio_(audio), idle_close_(idle_close) {
  if (!audio_.available()) {
    throw std::runtime_error(std::string(AUDIO_RUNTIME_UNAVAILABLE));
  }
  choose_output_device();
  if (idle_close_ > std::chrono::milliseconds::zero()) {
    idle_closer_ = std::thread([this] { close_idle_streams(); });
  }
}

BrainTTSPlayer::~BrainTTSPlayer() {
  stop();
  if (idle_closer_.joinable()) {
    idle_closer_.join();
  }
}

void BrainTTSPlayer::close_idle_streams() {
  std::unique_lock lock(stream_mutex_);
  while (!stop_flag_.load(std::memory_order_acquire)) {
    if (!kept_stream_) {
      idle_wake_.wait(lock);
      continue;
    }
    if (const auto until = kept_until_; std::chrono::steady_clock::now() < until) {
      // A copy: the wait reads its deadline with the lock released, while play() may renew it.
      idle_wake_.wait_until(lock, until);
      continue;
    }
    std::shared_ptr<AudioStream> idle = std::move(kept_stream_);
    lock.unlock();
    close_audio_stream(idle.get(), "OUTPUT");
    lock.lock();
  }
}

std::shared_ptr<AudioStream> BrainTTSPlayer::take_output() {
  std::shared_ptr<AudioStream> kept;
  {
    std::lock_guard lock(stream_mutex_);
    kept = std::move(kept_stream_);
  }
  if (kept) {
    if (kept->is_active()) {
      return kept;
    }
    // The device let the stream go while it waited (unplugged, server restarted): open a new one.
    close_audio_stream(kept.get(), "OUTPUT");
  }
  std::shared_ptr<AudioStream> stream =
      audio_.open_output(OutputStreamParams{output_device_, output_channels_, settings_.output_sample_rate});
  try {
    stream->start();
  } catch (...) {
    close_audio_stream(stream.get(), "OUTPUT");
    throw;
  }
  return stream;
}

void BrainTTSPlayer::choose_output_device() {
  output_device_ =
      settings_.output_device_id ? settings_.output_device_id : find_output_device_index(audio_, settings_.mode);
  try {
    const std::optional<int> device = output_device_ ? output_device_ : audio_.default_output_device();
    if (!device) {
      throw AudioError("No default output device");
    }
    output_channels_ = audio_.device_info(*device).max_output_channels >= 2 ? 2 : 1;
  } catch (const std::exception& e) {
    safe_print("BRAIN OUTPUT INFO ERROR ->", e.what());
    output_channels_ = 2;
  }
  safe_print("BRAIN OUTPUT ->", output_device_ ? std::to_string(*output_device_) : std::string("default"));
}

std::optional<int> BrainTTSPlayer::find_output_device_index(AudioLayer& audio, SessionMode mode) {
  if (!audio.available()) {
    return std::nullopt;
  }
  try {
    const std::vector<AudioDeviceInfo> devices = audio.devices();
    if (mode == SessionMode::broadcast) {
      for (const AudioDeviceInfo& device : devices) {
        if (device.max_output_channels > 0 && is_virtual_audio_name(device.name)) {
          return device.index;
        }
      }
      return std::nullopt;
    }
    std::optional<int> fallback;
    for (const AudioDeviceInfo& device : devices) {
      if (device.max_output_channels <= 0 || is_virtual_audio_name(device.name)) {
        continue;
      }
      if (!fallback) {
        fallback = device.index;
      }
      const std::string name = ascii_lower(device.name);
      if (std::any_of(std::begin(HEADPHONE_WORDS), std::end(HEADPHONE_WORDS),
                      [&](std::string_view word) { return name.find(word) != std::string::npos; })) {
        return device.index;
      }
    }
    return fallback;
  } catch (const std::exception& e) {
    safe_print("BRAIN OUTPUT PICK ERROR:", e.what());
    return std::nullopt;
  }
}

std::vector<std::int16_t> BrainTTSPlayer::prepare_output_samples(std::span<const float> samples, int channels) {
  const std::size_t copies = channels == 2 ? 2 : 1;
  std::vector<std::int16_t> out;
  out.reserve(samples.size() * copies);
  for (float sample : samples) {
    // NaN has no place in the clip range; it plays as silence.
    const float clipped = std::isnan(sample) ? 0.0F : std::clamp(sample, -1.0F, 1.0F);
    const auto value = static_cast<std::int16_t>(clipped * 32767.0F);
    out.insert(out.end(), copies, value);
  }
  return out;
}

void BrainTTSPlayer::play(const std::string& text, const std::function<void()>& on_first_write) {
  if (stop_flag_.load(std::memory_order_acquire)) {
    return;
  }
  const double started = monotonic_seconds();
  play_stream(open_speech(text), on_first_write, started);
}

std::unique_ptr<net::HttpStream> BrainTTSPlayer::open_speech(const std::string& text) {
  if (stop_flag_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  std::unique_ptr<net::HttpStream> response = source_(text);
  if (!response) {
    throw std::runtime_error("Brain TTS failed");
  }
  return response;
}

void BrainTTSPlayer::play_stream(std::unique_ptr<net::HttpStream> speech, const std::function<void()>& on_first_write,
                                 double asked_at) {
  if (!speech) {
    return;
  }
  std::shared_ptr<net::HttpStream> response = std::move(speech);
  {
    std::lock_guard lock(stream_mutex_);
    current_response_ = response;
  }
  // A stop() that came while the speech was requested did not see the stream.
  if (stop_flag_.load(std::memory_order_acquire)) {
    close_quietly(*response);
    return;
  }
  const double started = asked_at;

  std::shared_ptr<AudioStream> stream;
  try {
    stream = take_output();
  } catch (...) {
    close_quietly(*response);
    throw;
  }
  {
    std::lock_guard lock(stream_mutex_);
    current_stream_ = stream;
  }

  std::exception_ptr failure;
  try {
    std::vector<char> bytes(READ_BLOCK_BYTES);
    std::size_t held = 0;  // bytes of a sample split across two reads, kept at the front of `bytes`
    std::vector<float> samples;
    bool first_block = true;
    bool first_write = true;
    // Underflows counted from the first write on: the first may find the device idle since the last text.
    std::optional<unsigned long> underflows_at_start;
    std::optional<unsigned long> underflows_seen;  // at the last write
    while (!stop_flag_.load(std::memory_order_acquire)) {
      // What has arrived, up to a block: speech streamed at its own pace plays as it comes instead
      // of waiting for a whole block while the device runs dry.
      const std::size_t got = response->read(bytes.data() + held, bytes.size() - held);
      // A stop closes the stream mid-block; what was read of that block is not played.
      if (stop_flag_.load(std::memory_order_acquire)) {
        break;
      }
      if (got == 0) {
        if (held != 0) {
          throw std::runtime_error("Speech stream holds a partial sample: it ends " + std::to_string(held) +
                                   " bytes into a 32-bit sample");
        }
        break;
      }
      if (first_block) {
        first_block = false;
        perf_trace("tts_first_audio_byte", started, speech_fields(started, "first_byte_at"));
      }
      const std::size_t filled = held + got;
      samples.resize(filled / sizeof(float));
      std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
      held = filled % sizeof(float);
      std::memmove(bytes.data(), bytes.data() + (filled - held), held);
      if (samples.empty()) {
        continue;
      }
      std::vector<std::int16_t> out;
      if (first_write) {
        // A short lead of silence: speech that streams in at its own pace keeps that much in hand.
        out.assign(static_cast<std::size_t>(LEAD_IN.count() * settings_.output_sample_rate / 1000 * output_channels_),
                   0);
      }
      const std::vector<std::int16_t> converted = prepare_output_samples(samples, output_channels_);
      out.insert(out.end(), converted.begin(), converted.end());

      std::lock_guard lock(stream_mutex_);
      if (stop_flag_.load(std::memory_order_acquire) || current_stream_ != stream) {
        break;
      }
      const bool first_of_text = first_write;
      if (first_write) {
        first_write = false;
        if (on_first_write) on_first_write();
      }
      // A stream that ran dry since the last write plays this block after a gap of its own length.
      const unsigned long underflows = stream->output_underflows();
      const bool ran_dry = underflows_seen && underflows > *underflows_seen;
      underflows_seen = underflows;
      try {
        deliver(*stream, out.data(),
                static_cast<unsigned long>(out.size() / static_cast<std::size_t>(output_channels_)), first_of_text,
                first_of_text || ran_dry);
      } catch (const AudioError&) {
        // The stream opened and started, so the device was there: a write that fails means it left.
        output_lost_.store(true, std::memory_order_release);
        throw;
      }
      if (!underflows_at_start) underflows_at_start = stream->output_underflows();
    }
    // Each is a gap the listener heard in the middle of the speech.
    if (underflows_at_start && stream->output_underflows() > *underflows_at_start) {
      const unsigned long gaps = stream->output_underflows() - *underflows_at_start;
      output_gaps_.fetch_add(gaps, std::memory_order_acq_rel);
      safe_print("BRAIN OUTPUT UNDERRUN ->", "gaps=" + std::to_string(gaps));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  bool still_current = false;
  {
    std::lock_guard lock(stream_mutex_);
    if (current_response_ == response) current_response_.reset();
    if (current_stream_ == stream) {
      current_stream_.reset();
      still_current = true;
      // A stream that played its text to the end stays open for the next one; what was written plays out.
      if (!failure && idle_close_ > std::chrono::milliseconds::zero() && !stop_flag_.load(std::memory_order_acquire)) {
        kept_stream_ = stream;
        kept_until_ = std::chrono::steady_clock::now() + idle_close_;
        still_current = false;
        idle_wake_.notify_all();
      }
    }
  }
  // stop() closes a stream it took; closing here lets what was written play out.
  if (still_current) {
    close_audio_stream(stream.get(), "OUTPUT");
  }
  close_quietly(*response);

  if (failure) {
    std::rethrow_exception(failure);
  }
  TraceFields fields = speech_fields(started, "done_at");
  if (const auto delay = monitor_ ? monitor_->last_start_delay() : std::nullopt) {
    fields.emplace_back("monitor_start_ms", std::to_string(static_cast<long long>(std::llround(*delay * 1000.0))));
  }
  perf_trace("tts_playback_done", started, fields);
}

void BrainTTSPlayer::deliver(AudioStream& stream, const std::int16_t* samples, unsigned long frames, bool first_of_text,
                             bool resumed) {
  // The monitor's copy is queued first and never waits, so both outputs start on the same block;
  // the cable's write then blocks at its device's pace.
  if (monitor_) monitor_->offer(samples, frames, first_of_text);
  // What a loudspeaker may carry back into the microphone: the echo canceller's reference, stamped
  // with the moment its first frame is heard (the stream's queue ahead of it and the device's
  // latency), so a new stream's other latency needs no new measurement. Only a text's first block,
  // or one written after the stream ran dry, may follow a silence; the others play straight on.
  // The cable's stream says nothing about when its monitored copy is heard: that is left to the
  // canceller to measure.
  double heard_at = 0.0;
  if (echo_reference_) {
    const std::optional<double> delay = settings_.is_broadcast() ? std::nullopt : stream.playback_delay();
    heard_at = monotonic_seconds() + delay.value_or(0.0);
  }
  stream.write(samples, frames);
  if (echo_reference_) {
    echo_reference_->push(samples, frames, output_channels_, settings_.output_sample_rate, heard_at, resumed);
  }
}

void BrainTTSPlayer::start_monitor(SpeechMonitor::WarningCallback on_warning) {
  if (!settings_.is_broadcast() || !settings_.monitor) return;
  const std::optional<int> device = settings_.monitor_device_id;
  int channels = 2;
  try {
    const std::optional<int> info_device = device ? device : audio_.default_output_device();
    if (info_device) channels = audio_.device_info(*info_device).max_output_channels >= 2 ? 2 : 1;
  } catch (const std::exception& e) {
    // The open below meets the same trouble and reports it.
    safe_print("BRAIN MONITOR INFO ERROR ->", e.what());
  }
  std::lock_guard lock(stream_mutex_);
  if (stop_flag_.load(std::memory_order_acquire) || monitor_) return;
  monitor_ = std::make_unique<SpeechMonitor>(audio_, OutputStreamParams{device, channels, settings_.output_sample_rate},
                                             output_channels_, settings_.monitor_volume, std::move(on_warning));
}

void BrainTTSPlayer::stop() noexcept {
  stop_flag_.store(true, std::memory_order_release);
  try {
    std::shared_ptr<AudioStream> taken;
    std::shared_ptr<AudioStream> kept;
    std::shared_ptr<net::HttpStream> response;
    SpeechMonitor* monitor = nullptr;
    {
      // Every write holds this mutex, so taking the stream waits for a write in progress.
      std::lock_guard lock(stream_mutex_);
      monitor = monitor_.get();
      taken = std::move(current_stream_);
      kept = std::move(kept_stream_);
      response = std::move(current_response_);
      idle_wake_.notify_all();
    }
    if (response) close_quietly(*response);
    close_audio_stream(taken.get(), "OUTPUT");
    close_audio_stream(kept.get(), "OUTPUT");
    // Set once and kept until destruction; a start_monitor() after the flag opens none.
    if (monitor) monitor->stop();
  } catch (...) {
    // Only a failing mutex can land here; the stop flag is set and the playback leaves its loop.
  }
}

}  // namespace tolkaris::engine
