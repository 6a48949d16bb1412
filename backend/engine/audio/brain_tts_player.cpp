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

const TraceFields& provider_fields() {
  static const TraceFields fields{{"provider", "brain_cartesia"}};
  return fields;
}

// Fills `buffer` from the response until it is full or the body ends; 0 only at the end.
std::size_t read_block(net::HttpStream& response, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t got = response.read(buffer.data() + filled, buffer.size() - filled);
    if (got == 0) {
      break;
    }
    filled += got;
  }
  return filled;
}

void close_quietly(net::HttpStream& response) noexcept {
  try {
    response.close();
  } catch (...) {
    // The speech response is being abandoned; a failing close changes nothing for the caller.
  }
}

}  // namespace

BrainTTSPlayer::BrainTTSPlayer(BrainRuntimeSettings& settings, SpeechSource source, AudioLayer& audio)
    : settings_(settings), source_(std::move(source)), audio_(audio) {
  if (!audio_.available()) {
    throw std::runtime_error(std::string(AUDIO_RUNTIME_UNAVAILABLE));
  }
  choose_output_device();
}

BrainTTSPlayer::~BrainTTSPlayer() { stop(); }

void BrainTTSPlayer::choose_output_device() {
  output_device_ = settings_.output_device_id ? settings_.output_device_id
                                              : _find_output_device_index(audio_, settings_.mode);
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

std::optional<int> BrainTTSPlayer::_find_output_device_index(AudioLayer& audio, const std::string& mode) {
  if (!audio.available()) {
    return std::nullopt;
  }
  try {
    const std::vector<AudioDeviceInfo> devices = audio.devices();
    if (mode == "broadcast") {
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

std::vector<std::int16_t> BrainTTSPlayer::_prepare_output_samples(std::span<const float> samples, int channels) {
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

void BrainTTSPlayer::play(const std::string& text) {
  if (stop_flag_.load(std::memory_order_acquire)) {
    return;
  }
  const double started = monotonic_seconds();
  std::unique_ptr<net::HttpStream> response = source_(text);
  if (!response) {
    throw std::runtime_error("Brain TTS failed");
  }

  std::shared_ptr<AudioStream> stream;
  try {
    std::lock_guard lock(_audio_stream_lock());
    stream = audio_.open_output(OutputStreamParams{output_device_, output_channels_, settings_.output_sample_rate});
    try {
      stream->start();
    } catch (...) {
      _safe_close_audio_stream(stream.get(), "OUTPUT");
      throw;
    }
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
    std::vector<float> samples;
    bool first_block = true;
    while (!stop_flag_.load(std::memory_order_acquire)) {
      const std::size_t got = read_block(*response, bytes);
      if (got == 0) {
        break;
      }
      if (first_block) {
        first_block = false;
        perf_trace("tts_first_audio_byte", started, provider_fields());
      }
      if (got % sizeof(float) != 0) {
        throw std::runtime_error("Speech stream holds a partial sample: a block of " + std::to_string(got) +
                                 " bytes is not whole 32-bit samples");
      }
      samples.resize(got / sizeof(float));
      if (samples.empty()) {
        continue;
      }
      std::memcpy(samples.data(), bytes.data(), got);
      const std::vector<std::int16_t> out = _prepare_output_samples(samples, output_channels_);

      std::lock_guard lock(stream_mutex_);
      if (stop_flag_.load(std::memory_order_acquire) || current_stream_ != stream) {
        break;
      }
      try {
        stream->write(out.data(), static_cast<unsigned long>(out.size() / static_cast<std::size_t>(output_channels_)));
      } catch (const AudioError&) {
        // The stream opened and started, so the device was there: a write that fails means it left.
        output_lost_.store(true, std::memory_order_release);
        throw;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  bool still_current = false;
  {
    std::lock_guard lock(stream_mutex_);
    if (current_stream_ == stream) {
      current_stream_.reset();
      still_current = true;
    }
  }
  // stop() closes a stream it took; closing here lets what was written play out.
  if (still_current) {
    _safe_close_audio_stream(stream.get(), "OUTPUT");
  }
  close_quietly(*response);

  if (failure) {
    std::rethrow_exception(failure);
  }
  perf_trace("tts_playback_done", started, provider_fields());
}

void BrainTTSPlayer::stop() noexcept {
  stop_flag_.store(true, std::memory_order_release);
  try {
    std::shared_ptr<AudioStream> taken;
    {
      // Every write holds this mutex, so taking the stream waits for a write in progress.
      std::lock_guard lock(stream_mutex_);
      taken = std::move(current_stream_);
    }
    _safe_close_audio_stream(taken.get(), "OUTPUT");
  } catch (...) {
    // Only a failing mutex can land here; the stop flag is set and the playback leaves its loop.
  }
}

}  // namespace tolkaris::engine
