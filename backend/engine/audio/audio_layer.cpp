/*
 * Puts the opening, starting, stopping, closing and activity checks of audio streams behind one
 * process-wide lock, then passes each call to the layer's own _impl method. The lock is not
 * recursive, so an _impl method that runs under it must use the _locked helpers to drive another
 * stream or layer, not the public calls. Helpers here also recognise virtual devices by name, put
 * status bits into words and shut a stream down without throwing.
 */
#include "engine/audio/audio_layer.h"

#include <algorithm>
#include <cctype>

#include "engine/support/console.h"
#include "engine/support/text.h"

namespace tolkaris::engine {

bool is_virtual_audio_name(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  // The microphone name has capitals, so it is lowered like the device name before comparing.
  if (lowered.find(ascii_lower(VIRTUAL_MICROPHONE_NAME)) != std::string::npos) {
    return true;
  }
  // Keywords are compared as they stand, so a new one must be in lower case or it can never match.
  return std::any_of(VIRTUAL_AUDIO_KEYWORDS.begin(), VIRTUAL_AUDIO_KEYWORDS.end(),
                     [&](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; });
}

std::string describe_audio_status(unsigned status) {
  static constexpr std::pair<unsigned, std::string_view> NAMES[] = {
      {AUDIO_STATUS_INPUT_UNDERFLOW, "input underflow"},   {AUDIO_STATUS_INPUT_OVERFLOW, "input overflow"},
      {AUDIO_STATUS_OUTPUT_UNDERFLOW, "output underflow"}, {AUDIO_STATUS_OUTPUT_OVERFLOW, "output overflow"},
      {AUDIO_STATUS_PRIMING_OUTPUT, "priming output"},
  };
  std::string text;
  for (const auto& [bit, name] : NAMES) {
    // Names follow the table's order: status 6 gives "input overflow, output underflow". Bits
    // without an entry add nothing.
    if ((status & bit) != 0) {
      if (!text.empty()) {
        text += ", ";
      }
      text += name;
    }
  }
  return text;
}

std::mutex& audio_stream_lock() {
  // Created on first use, which C++ makes thread-safe, so it is ready even for calls made while
  // other static objects are being built.
  static std::mutex lock;
  return lock;
}

void AudioStream::start() {
  std::lock_guard lock(audio_stream_lock());
  start_impl();
}

void AudioStream::stop() {
  std::lock_guard lock(audio_stream_lock());
  stop_impl();
}

void AudioStream::close() {
  std::lock_guard lock(audio_stream_lock());
  close_impl();
}

bool AudioStream::is_active() {
  std::lock_guard lock(audio_stream_lock());
  return is_active_impl();
}

// Takes no lock because a write blocks until its frames are taken; holding the lock that long
// would stall opening and stopping of all other streams.
void AudioStream::write(const std::int16_t* samples, unsigned long frames) { write_impl(samples, frames); }

std::unique_ptr<AudioStream> AudioLayer::open_input(const InputStreamParams& params, InputCallback callback) {
  std::lock_guard lock(audio_stream_lock());
  return open_input_impl(params, std::move(callback));
}

std::unique_ptr<AudioStream> AudioLayer::open_output(const OutputStreamParams& params) {
  std::lock_guard lock(audio_stream_lock());
  return open_output_impl(params);
}

void close_audio_stream(AudioStream* stream, std::string_view label) noexcept {
  if (stream == nullptr) {
    return;
  }
  try {
    // Each step takes the audio lock on its own; between them another stream may be opened or
    // closed, which a stream that only this caller holds does not mind.
    bool active = false;
    // A failed activity check counts as inactive: stop() is skipped, but the stream is still
    // closed.
    try {
      active = stream->is_active();
    } catch (...) {
      active = false;
    }
    if (active) {
      // Stopping has its own try block so that a std::exception from it is printed and close()
      // still runs.
      try {
        stream->stop();
      } catch (const std::exception& e) {
        safe_print("BRAIN " + std::string(label) + " STOP WARN ->", e.what());
      }
    }
    try {
      stream->close();
    } catch (const std::exception& e) {
      safe_print("BRAIN " + std::string(label) + " CLOSE WARN ->", e.what());
    }
  } catch (...) {
    // Printing itself failed (out of memory); the close has been attempted, nothing more to do.
  }
}

}  // namespace tolkaris::engine
