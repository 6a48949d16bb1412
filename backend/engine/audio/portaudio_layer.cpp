/*
 * Implements device listing, format checks, capture and playback on top of PortAudio. Capture is
 * driven by callbacks: PortAudio's thread enters on_block(), which passes samples and translated
 * status flags to the caller's callback. Playback has no callback and uses blocking writes, with
 * the free space measured at start serving as the reference for playback delay and for waiting
 * before a stop. Initialisation failure is stored, and later device and open calls throw through
 * require_initialised(). Negative PortAudio results become AudioError, except where a method gives
 * them a meaning of its own.
 */
#include "engine/audio/portaudio_layer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <portaudio.h>
#if defined(__linux__)
#include <alsa/asoundlib.h>
#endif

namespace tolkaris::engine {
namespace {

// The unanticipated host error has only a generic text, so the host's own message is appended when
// there is one. Call this straight after the failing call, since PortAudio keeps just the last
// host error.
std::string pa_error_text(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0') {
      text += ": ";
      text += host->errorText;
    }
  }
  return text;
}

// Tests for negative values rather than for paNoError, because some calls return a count or a
// yes/no answer through the same type.
void check(PaError error) {
  if (error < 0) {
    throw AudioError(pa_error_text(error));
  }
}

// A failed device count is negative, so the range test rejects every index in that case too. The
// reference points into PortAudio's own table and is valid until Pa_Terminate().
const PaDeviceInfo& device_or_throw(PaDeviceIndex index) {
  const PaDeviceInfo* info = index >= 0 && index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(index) : nullptr;
  if (info == nullptr) {
    throw AudioError(pa_error_text(paInvalidDevice));
  }
  return *info;
}

AudioDeviceInfo to_device_info(int index, const PaDeviceInfo& info) {
  AudioDeviceInfo out;
  out.index = index;
  out.name = info.name != nullptr ? info.name : "";
  out.max_input_channels = info.maxInputChannels;
  out.max_output_channels = info.maxOutputChannels;
  out.default_sample_rate = info.defaultSampleRate;
  if (const PaHostApiInfo* host = Pa_GetHostApiInfo(info.hostApi); host != nullptr && host->name != nullptr) {
    out.host_api = host->name;
  }
  return out;
}

// An explicit choice must exist; it is never replaced by the default. The fallback is used only
// when no device was chosen.
PaDeviceIndex resolve_device(const std::optional<int>& device, PaDeviceIndex fallback) {
  if (!device) {
    if (fallback == paNoDevice) {
      throw AudioError("No default device");
    }
    return fallback;
  }
  device_or_throw(*device);
  return *device;
}

// Shared by the format check and the open, so both judge the same device, sample format and
// latency.
PaStreamParameters input_parameters(const InputStreamParams& params) {
  PaStreamParameters p{};
  p.device = resolve_device(params.device, Pa_GetDefaultInputDevice());
  p.channelCount = params.channels;
  p.sampleFormat = paInt16;
  // The high latency of the device: a 20 ms block cadence tolerates it, and a shared sound server
  // overruns at the low setting.
  p.suggestedLatency = device_or_throw(p.device).defaultHighInputLatency;
  return p;
}

// Flags can arrive together, so each bit is translated on its own and the results are combined.
unsigned map_status(PaStreamCallbackFlags flags) {
  unsigned status = AUDIO_STATUS_NONE;
  if ((flags & paInputUnderflow) != 0) status |= AUDIO_STATUS_INPUT_UNDERFLOW;
  if ((flags & paInputOverflow) != 0) status |= AUDIO_STATUS_INPUT_OVERFLOW;
  if ((flags & paOutputUnderflow) != 0) status |= AUDIO_STATUS_OUTPUT_UNDERFLOW;
  if ((flags & paOutputOverflow) != 0) status |= AUDIO_STATUS_OUTPUT_OVERFLOW;
  if ((flags & paPrimingOutput) != 0) status |= AUDIO_STATUS_PRIMING_OUTPUT;
  return status;
}

// Serves both directions: capture uses callback_, playback uses the write and delay methods.
// PortAudio keeps this object's address as callback data, so it must stay in place while the
// stream is open.
class PortAudioStream final : public AudioStream {
 public:
  explicit PortAudioStream(InputCallback callback) : callback_(std::move(callback)) {}

  // PortAudio's ALSA host drops pending output on stop instead of draining it.
  void set_drains_by_waiting(bool value) { drains_by_waiting_ = value; }
  // Makes start_impl() measure the buffer. Without it buffer_frames_ stays 0, which turns off both
  // the delay estimate and the wait before a stop.
  void set_output(bool value) { output_ = value; }
  ~PortAudioStream() override {
    if (stream_ != nullptr) {
      std::lock_guard lock(audio_stream_lock());
      // The result is ignored because a destructor must not throw. After close_impl() the pointer
      // is null, so nothing is closed twice.
      Pa_CloseStream(stream_);
    }
  }

  // Runs on PortAudio's callback thread: hands the block on and nothing else.
  static int on_block(const void* input, void* /*output*/, unsigned long frames,
                      const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PortAudioStream*>(user);
    if (input != nullptr) {
      self->callback_(static_cast<const std::int16_t*>(input), frames, map_status(flags));
    }
    return paContinue;
  }

  PaStream** handle() { return &stream_; }

 protected:
  void start_impl() override {
    check(Pa_StartStream(live()));
    // An output stream just started holds nothing: all of its buffer is free.
    if (output_) {
      const long available = Pa_GetStreamWriteAvailable(stream_);
      // A negative value is an error code; storing 0 marks the buffer size as unknown.
      buffer_frames_ = available > 0 ? available : 0;
    }
  }
  void stop_impl() override {
    // The wait has to come before Pa_StopStream(), which would discard the unplayed tail here. On
    // a closed stream the wait returns at once and live() throws.
    if (drains_by_waiting_) {
      wait_until_played();
    }
    check(Pa_StopStream(live()));
  }
  void close_impl() override {
    if (stream_ == nullptr) {
      return;
    }
    PaStream* stream = stream_;
    // Cleared before closing, so that if check() throws, the destructor does not close the same
    // handle again.
    stream_ = nullptr;
    check(Pa_CloseStream(stream));
  }
  bool is_active_impl() override {
    if (stream_ == nullptr) {
      return false;
    }
    PaError active = Pa_IsStreamActive(stream_);
    check(active);
    return active == 1;
  }
  void write_impl(const std::int16_t* samples, unsigned long frames) override {
    PaError error = Pa_WriteStream(live(), samples, frames);
    // An underflow only means the device ran dry before this write; the write itself succeeded.
    if (error == paOutputUnderflowed) {
      ++underflows_;
    } else {
      check(error);
    }
  }
  unsigned long output_underflows_impl() const override { return underflows_; }
  // What the buffer holds ahead of the write position; the device's own latency is not known.
  std::optional<double> playback_delay_impl() override {
    if (stream_ == nullptr || buffer_frames_ <= 0) {
      return std::nullopt;
    }
    const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
    const long available = Pa_GetStreamWriteAvailable(stream_);
    if (info == nullptr || info->sampleRate <= 0.0 || available < 0) {
      return std::nullopt;
    }
    // With a 4096-frame buffer, 1024 frames free and 48000 Hz, 3072 frames are queued, or 0.064 s.
    // The clamp keeps the delay from going negative if more space is reported than was measured at
    // start.
    return static_cast<double>(std::max(0L, buffer_frames_ - available)) / info->sampleRate;
  }

 private:
  // Waits, bounded, until the device has taken back its whole buffer: what was written has played.
  void wait_until_played() {
    if (stream_ == nullptr || buffer_frames_ <= 0 || Pa_IsStreamActive(stream_) != 1) {
      return;
    }
    const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
    const double latency = info != nullptr ? info->outputLatency : 0.0;
    // One second plus four times the reported latency: 0.1 s of latency allows 1.4 s. When it runs
    // out the method simply returns and the stop goes ahead.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(1) +
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(4 * latency));
    while (std::chrono::steady_clock::now() < deadline) {
      const long available = Pa_GetStreamWriteAvailable(stream_);
      // An error ends the wait too, since free space can no longer tell how much has played.
      if (available < 0 || available >= buffer_frames_) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  PaStream* live() {
    if (stream_ == nullptr) {
      throw AudioError(Pa_GetErrorText(paBadStreamPtr));
    }
    return stream_;
  }

  InputCallback callback_;
  PaStream* stream_ = nullptr;
  bool drains_by_waiting_ = false;
  bool output_ = false;
  long buffer_frames_ = 0;        // frames the output buffer holds when full
  unsigned long underflows_ = 0;  // written only by the one writing thread
};

}  // namespace

// Does not throw on failure: the reason is kept for init_error_impl(), and the object stays usable
// for asking whether audio is available.
PortAudioLayer::PortAudioLayer() {
  PaError error = Pa_Initialize();
  if (error == paNoError) {
    initialised_ = true;
  } else {
    init_error_ = pa_error_text(error);
  }
#if defined(__linux__)
  // Listing the devices loaded every plugin the sound configuration names (encoders, JACK, OSS...).
  // Dropping the parsed configuration unloads the plugins no open device holds; the next stream
  // open reads the configuration again and loads only what it uses.
  snd_config_update_free_global();
#endif
}

PortAudioLayer::~PortAudioLayer() {
  // Pa_Terminate() may only balance a successful Pa_Initialize(). It also closes streams still
  // open, so stream objects have to be destroyed before the layer.
  if (initialised_) {
    Pa_Terminate();
  }
}

void PortAudioLayer::require_initialised() const {
  if (!initialised_) {
    throw AudioError(std::string(AUDIO_RUNTIME_UNAVAILABLE));
  }
}

std::vector<AudioDeviceInfo> PortAudioLayer::devices_impl() {
  require_initialised();
  PaDeviceIndex count = Pa_GetDeviceCount();
  // Must precede the reserve: a negative error code cast to size_t would become an enormous size.
  check(count);
  std::vector<AudioDeviceInfo> devices;
  devices.reserve(static_cast<std::size_t>(count));
  for (PaDeviceIndex i = 0; i < count; ++i) {
    devices.push_back(to_device_info(i, device_or_throw(i)));
  }
  return devices;
}

AudioDeviceInfo PortAudioLayer::device_info_impl(int index) {
  require_initialised();
  return to_device_info(index, device_or_throw(index));
}

std::optional<int> PortAudioLayer::default_input_device_impl() {
  require_initialised();
  PaDeviceIndex index = Pa_GetDefaultInputDevice();
  // paNoDevice is negative, so a system without a default input gives nullopt rather than an
  // error.
  return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

std::optional<int> PortAudioLayer::default_output_device_impl() {
  require_initialised();
  PaDeviceIndex index = Pa_GetDefaultOutputDevice();
  return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

// Returns nullopt when the format is supported, otherwise the reason. A bad or absent device is
// also reported as text, while an uninitialised layer still throws.
std::optional<std::string> PortAudioLayer::check_input_format_impl(const InputStreamParams& params) {
  require_initialised();
  PaStreamParameters in{};
  try {
    in = input_parameters(params);
  } catch (const AudioError& e) {
    return std::string(e.what());
  }
  PaError error = Pa_IsFormatSupported(&in, nullptr, params.sample_rate);
  if (error == paFormatIsSupported) {
    return std::nullopt;
  }
  return pa_error_text(error);
}

std::unique_ptr<AudioStream> PortAudioLayer::open_input_impl(const InputStreamParams& params, InputCallback callback) {
  require_initialised();
  PaStreamParameters in = input_parameters(params);
  // Created before the open because PortAudio needs both the place for its handle and the
  // callback's user pointer. If the open fails, the unique_ptr frees the object.
  auto stream = std::make_unique<PortAudioStream>(std::move(callback));
  check(Pa_OpenStream(stream->handle(), &in, nullptr, params.sample_rate, params.frames_per_block, paNoFlag,
                      &PortAudioStream::on_block, stream.get()));
  return stream;
}

std::unique_ptr<AudioStream> PortAudioLayer::open_output_impl(const OutputStreamParams& params) {
  require_initialised();
  PaStreamParameters out{};
  out.device = resolve_device(params.device, Pa_GetDefaultOutputDevice());
  out.channelCount = params.channels;
  out.sampleFormat = paInt16;
  // The queue the caller asked for, never below what the device calls its safe (high) latency.
  out.suggestedLatency =
      std::max(params.suggested_latency_seconds, device_or_throw(out.device).defaultHighOutputLatency);
  auto stream = std::make_unique<PortAudioStream>(InputCallback{});
  // The device info needs no null test here, as device_or_throw() has already accepted this index
  // for the latency.
  const PaHostApiInfo* host = Pa_GetHostApiInfo(Pa_GetDeviceInfo(out.device)->hostApi);
  stream->set_drains_by_waiting(host != nullptr && host->type == paALSA);
  stream->set_output(true);
  // The null callback selects PortAudio's blocking interface, which write_impl() depends on. The
  // block size is left to PortAudio, since writes may have any length.
  check(Pa_OpenStream(stream->handle(), nullptr, &out, params.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                      nullptr, nullptr));
  return stream;
}

}  // namespace tolkaris::engine
