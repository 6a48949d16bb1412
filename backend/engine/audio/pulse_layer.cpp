#include "engine/audio/pulse_layer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <utility>

#include <pulse/pulseaudio.h>

namespace tolkaris::engine {

struct PulseLayer::Connection {
  pa_threaded_mainloop* loop = nullptr;
  // The live connection; replaced when the server dropped it. Guarded by the loop's lock.
  pa_context* context = nullptr;
  std::string error;

  ~Connection();
};

namespace {

using Clock = std::chrono::steady_clock;

// Holds the event thread's lock: every call into the library and every callback runs under it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

extern "C" void on_context_state(pa_context* /*context*/, void* loop) {
  signal_loop(static_cast<pa_threaded_mainloop*>(loop));
}
extern "C" void on_stream_event(pa_stream* /*stream*/, void* loop) {
  signal_loop(static_cast<pa_threaded_mainloop*>(loop));
}
extern "C" void on_stream_request(pa_stream* /*stream*/, std::size_t /*bytes*/, void* loop) {
  signal_loop(static_cast<pa_threaded_mainloop*>(loop));
}
extern "C" void on_stream_success(pa_stream* /*stream*/, int /*success*/, void* loop) {
  signal_loop(static_cast<pa_threaded_mainloop*>(loop));
}
extern "C" void on_operation_state(pa_operation* /*op*/, void* loop) {
  signal_loop(static_cast<pa_threaded_mainloop*>(loop));
}
extern "C" void on_timer(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const timeval* /*tv*/, void* loop) {
  signal_loop(static_cast<pa_threaded_mainloop*>(loop));
}

// Waits (the loop's lock held) until `done` or the deadline; false at the deadline. Callbacks
// signal the loop when something changed; a timer wakes the wait at the deadline.
template <class Done>
bool wait_until(pa_threaded_mainloop* loop, Clock::time_point deadline, Done done) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(
        &when, static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count()));
    pa_time_event* timer = api->time_new(api, &when, &on_timer, loop);
    pa_threaded_mainloop_wait(loop);
    api->time_free(timer);
  }
  return true;
}

Clock::time_point server_deadline() { return Clock::now() + PulseLayer::kServerBound; }

std::string bound_text() {
  return "the sound server did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(PulseLayer::kServerBound).count()) + " s";
}

std::string context_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

void drop_context(PulseLayer::Connection& c) {
  if (c.context == nullptr) {
    return;
  }
  pa_context_set_state_callback(c.context, nullptr, nullptr);
  pa_context_disconnect(c.context);
  pa_context_unref(c.context);
  c.context = nullptr;
}

// The ready context, connecting (again) when there is none or the server dropped it. Loop locked.
pa_context* ready_context(PulseLayer::Connection& c) {
  if (c.loop == nullptr) {
    throw AudioError(c.error);
  }
  if (c.context != nullptr && pa_context_get_state(c.context) == PA_CONTEXT_READY) {
    return c.context;
  }
  drop_context(c);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tolkaris");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tolkaris");
  c.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c.loop), "Tolkaris", props);
  pa_proplist_free(props);
  if (c.context == nullptr) {
    throw AudioError(c.error = "cannot create a sound-server connection");
  }
  pa_context_set_state_callback(c.context, &on_context_state, c.loop);
  // No automatic start of a server: the desktop session owns it.
  if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    c.error = "cannot reach the sound server: " + context_error(c.context);
    drop_context(c);
    throw AudioError(c.error);
  }
  const bool settled = wait_until(c.loop, server_deadline(), [&] {
    const pa_context_state_t state = pa_context_get_state(c.context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled || pa_context_get_state(c.context) != PA_CONTEXT_READY) {
    c.error = "cannot reach the sound server: " + (settled ? context_error(c.context) : bound_text());
    drop_context(c);
    throw AudioError(c.error);
  }
  c.error.clear();
  return c.context;
}

// Waits for an operation the library started (loop locked); throws when it could not start, the
// connection failed meanwhile or the bound passed.
void finish(PulseLayer::Connection& c, pa_context* context, pa_operation* op) {
  if (op == nullptr) {
    throw AudioError(context_error(context));
  }
  pa_operation_set_state_callback(op, &on_operation_state, c.loop);
  const bool done = wait_until(c.loop, server_deadline(), [&] {
    return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
  });
  const bool completed = pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!completed) {
    pa_operation_cancel(op);
  }
  pa_operation_unref(op);
  if (!done) {
    throw AudioError(bound_text());
  }
  if (!completed) {
    throw AudioError(context_error(context));
  }
}

// One device as the server describes it.
struct ServerDevice {
  bool input = false;
  std::string name;
  std::string description;
  int channels = 0;
  int rate = 0;
};

struct ServerListing {
  std::vector<ServerDevice> sources;
  std::vector<ServerDevice> sinks;
  std::string default_source;
  std::string default_sink;
};

template <class Info>
ServerDevice to_server_device(const Info& info, bool input) {
  ServerDevice d;
  d.input = input;
  d.name = info.name != nullptr ? info.name : "";
  d.description = info.description != nullptr && info.description[0] != '\0' ? info.description : d.name;
  d.channels = info.sample_spec.channels;
  d.rate = static_cast<int>(info.sample_spec.rate);
  return d;
}

extern "C" void on_sink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* user) {
  if (eol == 0 && info != nullptr) {
    static_cast<ServerListing*>(user)->sinks.push_back(to_server_device(*info, false));
  }
}

extern "C" void on_source(pa_context* /*context*/, const pa_source_info* info, int eol, void* user) {
  // A sink's monitor is how the server lets a program record what plays; it is no microphone.
  if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
    static_cast<ServerListing*>(user)->sources.push_back(to_server_device(*info, true));
  }
}

extern "C" void on_server(pa_context* /*context*/, const pa_server_info* info, void* user) {
  auto* listing = static_cast<ServerListing*>(user);
  if (info != nullptr) {
    listing->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    listing->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
  }
}

ServerListing query_server(PulseLayer::Connection& c) {
  LoopLock lock(c.loop);
  pa_context* context = ready_context(c);
  ServerListing listing;
  finish(c, context, pa_context_get_server_info(context, &on_server, &listing));
  finish(c, context, pa_context_get_source_info_list(context, &on_source, &listing));
  finish(c, context, pa_context_get_sink_info_list(context, &on_sink, &listing));
  return listing;
}

// The listing as the layer shows it: inputs, then outputs, in the server's order, numbered by name.
struct Listing {
  std::vector<AudioDeviceInfo> devices;
  std::optional<int> default_input;
  std::optional<int> default_output;
};

Listing list_devices(PulseLayer::Connection& c) {
  const ServerListing server = query_server(c);
  Listing out;
  std::set<int> taken;
  auto add = [&](const ServerDevice& d, const std::string& default_name, std::optional<int>& default_index) {
    int number = stable_device_number(d.input, d.name);
    // Two names with one number: the later one takes the next free number, so each entry has its own.
    while (!taken.insert(number).second) {
      number = (number + 1) & 0x7fffffff;
    }
    AudioDeviceInfo info;
    info.index = number;
    info.name = d.description;
    info.max_input_channels = d.input ? d.channels : 0;
    info.max_output_channels = d.input ? 0 : d.channels;
    info.default_sample_rate = d.rate;
    info.host_api = "sound server";
    info.uid = d.name;
    if (d.name == default_name) {
      default_index = number;
    }
    out.devices.push_back(std::move(info));
  };
  for (const auto& d : server.sources) add(d, server.default_source, out.default_input);
  for (const auto& d : server.sinks) add(d, server.default_sink, out.default_output);
  return out;
}

const AudioDeviceInfo* find_device(const Listing& listing, int index) {
  const auto it = std::find_if(listing.devices.begin(), listing.devices.end(),
                               [&](const AudioDeviceInfo& d) { return d.index == index; });
  return it != listing.devices.end() ? &*it : nullptr;
}

// The server name of the chosen device of that direction; empty for the server's default.
std::string server_name(PulseLayer::Connection& c, const std::optional<int>& device, bool input) {
  if (!device) {
    return {};
  }
  const Listing listing = list_devices(c);
  const AudioDeviceInfo* info = find_device(listing, *device);
  if (info == nullptr || (input ? info->max_input_channels : info->max_output_channels) <= 0) {
    throw AudioError("Invalid device");
  }
  return info->uid;
}

pa_sample_spec sample_spec(int channels, int rate) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.channels = static_cast<std::uint8_t>(channels);
  spec.rate = static_cast<std::uint32_t>(rate);
  return spec;
}

std::uint32_t bytes_for(std::chrono::milliseconds span, const pa_sample_spec& spec) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(span.count()) * 1000, &spec));
}

// A stream of the server, opened corked. The loop's lock guards everything but the members set at
// construction.
class PulseStream : public AudioStream {
 public:
  ~PulseStream() override { release(); }

 protected:
  PulseStream(std::shared_ptr<PulseLayer::Connection> connection, pa_stream* stream)
      : connection_(std::move(connection)), stream_(stream) {}

  // Waits (loop locked) until the stream is connected; throws the server's refusal.
  void wait_ready() {
    const bool settled = wait_until(connection_->loop, server_deadline(), [&] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) {
      throw AudioError(bound_text());
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw AudioError(context_error(pa_stream_get_context(stream_)));
    }
  }

  [[nodiscard]] pa_stream* live() const {
    if (stream_ == nullptr) {
      throw AudioError("Invalid stream pointer");
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      throw AudioError("the sound server ended the stream (its device was removed, or the server stopped)");
    }
    return stream_;
  }

  void cork(bool corked) {
    pa_stream* stream = live();
    finish(*connection_, pa_stream_get_context(stream),
           pa_stream_cork(stream, corked ? 1 : 0, &on_stream_success, connection_->loop));
  }

  void start_impl() override {
    LoopLock lock(connection_->loop);
    cork(false);
  }

  void close_impl() override { release(); }

  bool is_active_impl() override {
    LoopLock lock(connection_->loop);
    return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_corked(stream_) == 0;
  }

  std::shared_ptr<PulseLayer::Connection> connection_;
  pa_stream* stream_;

  // Detaches the stream's callbacks and lets it go; again is a no-op. Each kind of stream calls it
  // first thing in its destructor: its callbacks reach members that are gone by the time this
  // class's destructor runs.
  void release() {
    LoopLock lock(connection_->loop);
    if (stream_ == nullptr) {
      return;
    }
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      pa_stream_disconnect(stream_);
    }
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
};

class PulseCaptureStream final : public PulseStream {
 public:
  PulseCaptureStream(std::shared_ptr<PulseLayer::Connection> connection, pa_stream* stream,
                     const InputStreamParams& params, InputCallback callback)
      : PulseStream(std::move(connection), stream),
        callback_(std::move(callback)),
        frames_per_block_(params.frames_per_block),
        block_(params.frames_per_block * static_cast<std::size_t>(params.channels)) {}
  ~PulseCaptureStream() override { release(); }
  PulseCaptureStream(const PulseCaptureStream&) = delete;
  PulseCaptureStream& operator=(const PulseCaptureStream&) = delete;

  // Runs on the event thread: copies what arrived into the preallocated block and hands on each
  // full one. No allocation, lock or system call of its own.
  static void on_read(pa_stream* stream, std::size_t /*bytes*/, void* user) {
    auto* self = static_cast<PulseCaptureStream*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      self->take(static_cast<const char*>(data), bytes);
      pa_stream_drop(stream);
    }
  }

  static void on_overflow(pa_stream* /*stream*/, void* user) {
    static_cast<PulseCaptureStream*>(user)->status_ |= AUDIO_STATUS_INPUT_OVERFLOW;
  }

  void attach() {
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseCaptureStream::on_overflow, this);
    wait_ready();
  }

 protected:
  void stop_impl() override {
    LoopLock lock(connection_->loop);
    cork(true);
  }
  void write_impl(const std::int16_t* /*samples*/, unsigned long /*frames*/) override {
    throw AudioError("Can't write to an input only stream");
  }

 private:
  // A hole in the recording (no data) is handed on as silence.
  void take(const char* data, std::size_t bytes) {
    auto* block = reinterpret_cast<char*>(block_.data());
    const std::size_t block_bytes = block_.size() * sizeof(std::int16_t);
    while (bytes > 0) {
      const std::size_t n = std::min(bytes, block_bytes - filled_);
      if (data != nullptr) {
        std::memcpy(block + filled_, data, n);
        data += n;
      } else {
        std::memset(block + filled_, 0, n);
      }
      filled_ += n;
      bytes -= n;
      if (filled_ == block_bytes) {
        callback_(block_.data(), frames_per_block_, status_);
        status_ = AUDIO_STATUS_NONE;
        filled_ = 0;
      }
    }
  }

  InputCallback callback_;
  unsigned long frames_per_block_;
  std::vector<std::int16_t> block_;
  std::size_t filled_ = 0;
  unsigned status_ = AUDIO_STATUS_NONE;
};

class PulsePlaybackStream final : public PulseStream {
 public:
  PulsePlaybackStream(std::shared_ptr<PulseLayer::Connection> connection, pa_stream* stream, std::size_t frame_bytes)
      : PulseStream(std::move(connection), stream), frame_bytes_(frame_bytes) {}
  ~PulsePlaybackStream() override { release(); }
  PulsePlaybackStream(const PulsePlaybackStream&) = delete;
  PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

  void attach() {
    pa_stream_set_write_callback(stream_, &on_stream_request, connection_->loop);
    pa_stream_set_underflow_callback(stream_, &PulsePlaybackStream::on_underflow, this);
    wait_ready();
  }

 protected:
  // Lets what was written play out (bounded), then pauses the stream.
  void stop_impl() override {
    LoopLock lock(connection_->loop);
    pa_stream* stream = live();
    if (pa_stream_is_corked(stream) != 0) {
      return;
    }
    pa_context* context = pa_stream_get_context(stream);
    // A tail shorter than the start threshold would otherwise wait for more audio that never comes.
    if (pa_operation* trigger = pa_stream_trigger(stream, nullptr, nullptr); trigger != nullptr) {
      pa_operation_unref(trigger);
    }
    finish(*connection_, context, pa_stream_drain(stream, &on_stream_success, connection_->loop));
    cork(true);
  }

  // The stream's queue ahead of the write position plus the sink's latency, from the timing the
  // library keeps up to date (no round trip to the server).
  std::optional<double> playback_delay_impl() override {
    LoopLock lock(connection_->loop);
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::nullopt;
    }
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) < 0) {
      return std::nullopt;
    }
    return negative != 0 ? 0.0 : static_cast<double>(usec) / 1e6;
  }

  // The server ran out of this stream's audio and paused it until enough arrives again: what is
  // written next is heard that much later than the stream's queue said.
  unsigned long output_underflows_impl() const override { return underflows_.load(std::memory_order_acquire); }

  void write_impl(const std::int16_t* samples, unsigned long frames) override {
    LoopLock lock(connection_->loop);
    const char* data = reinterpret_cast<const char*>(samples);
    std::size_t left = static_cast<std::size_t>(frames) * frame_bytes_;
    while (left > 0) {
      pa_stream* stream = live();
      std::size_t room = pa_stream_writable_size(stream);
      if (room == static_cast<std::size_t>(-1)) {
        throw AudioError(context_error(pa_stream_get_context(stream)));
      }
      if (room == 0) {
        // Blocks like a device write: the server asks for more once the buffer has room.
        const bool moved = wait_until(connection_->loop, server_deadline(), [&] {
          return pa_stream_get_state(stream) != PA_STREAM_READY || pa_stream_writable_size(stream) != 0;
        });
        if (!moved) {
          throw AudioError("the output device stopped taking audio");
        }
        continue;
      }
      const std::size_t n = std::min(room, left);
      if (pa_stream_write(stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        throw AudioError(context_error(pa_stream_get_context(stream)));
      }
      data += n;
      left -= n;
    }
  }

 private:
  static void on_underflow(pa_stream* /*stream*/, void* user) {
    static_cast<PulsePlaybackStream*>(user)->underflows_.fetch_add(1, std::memory_order_acq_rel);
  }

  std::size_t frame_bytes_;
  std::atomic<unsigned long> underflows_{0};  // counted on the event thread
};

pa_stream* new_stream(PulseLayer::Connection& c, const char* name, const pa_sample_spec& spec) {
  pa_context* context = ready_context(c);
  pa_stream* stream = pa_stream_new(context, name, &spec, nullptr);
  if (stream == nullptr) {
    throw AudioError(context_error(context));
  }
  pa_stream_set_state_callback(stream, &on_stream_event, c.loop);
  return stream;
}

}  // namespace

int stable_device_number(bool is_input, std::string_view server_name) {
  // 32-bit FNV-1a of the direction and the name.
  std::uint32_t hash = 2166136261U;
  auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 16777619U;
  };
  mix(is_input ? 'i' : 'o');
  for (const char ch : server_name) mix(static_cast<unsigned char>(ch));
  return static_cast<int>(hash & 0x7fffffffU);
}

PulseLayer::Connection::~Connection() {
  if (loop == nullptr) {
    return;
  }
  {
    LoopLock lock(loop);
    drop_context(*this);
  }
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

PulseLayer::PulseLayer() : connection_(std::make_shared<Connection>()) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (loop == nullptr || pa_threaded_mainloop_start(loop) < 0) {
    if (loop != nullptr) pa_threaded_mainloop_free(loop);
    connection_->error = "cannot start the sound-server connection's thread";
    return;
  }
  pa_threaded_mainloop_set_name(loop, "tolkaris-sound");
  connection_->loop = loop;
  LoopLock lock(loop);
  try {
    (void)ready_context(*connection_);
  } catch (const AudioError&) {
    // Not available for now; the next call tries again and says why.
  }
}

PulseLayer::~PulseLayer() = default;

bool PulseLayer::available_impl() const {
  if (connection_->loop == nullptr) {
    return false;
  }
  LoopLock lock(connection_->loop);
  try {
    (void)ready_context(*connection_);
    return true;
  } catch (const AudioError&) {
    return false;
  }
}

std::string PulseLayer::init_error_impl() const {
  if (connection_->loop == nullptr) {
    return connection_->error;
  }
  LoopLock lock(connection_->loop);
  return connection_->error;
}

std::vector<AudioDeviceInfo> PulseLayer::devices_impl() { return list_devices(*connection_).devices; }

AudioDeviceInfo PulseLayer::device_info_impl(int index) {
  const Listing listing = list_devices(*connection_);
  const AudioDeviceInfo* info = find_device(listing, index);
  if (info == nullptr) {
    throw AudioError("Invalid device");
  }
  return *info;
}

std::optional<int> PulseLayer::default_input_device_impl() { return list_devices(*connection_).default_input; }

std::optional<int> PulseLayer::default_output_device_impl() { return list_devices(*connection_).default_output; }

std::optional<std::string> PulseLayer::check_input_format_impl(const InputStreamParams& params) {
  const Listing listing = list_devices(*connection_);
  const std::optional<int> device = params.device ? params.device : listing.default_input;
  const AudioDeviceInfo* info = device ? find_device(listing, *device) : nullptr;
  if (info == nullptr || info->max_input_channels <= 0) {
    return std::string(device ? "Invalid device" : "No default input device");
  }
  // The server converts channels and rates; it refuses only what no stream can carry.
  const pa_sample_spec spec = sample_spec(params.channels, params.sample_rate);
  if (params.channels < 1 || static_cast<unsigned>(params.channels) > PA_CHANNELS_MAX ||
      pa_sample_spec_valid(&spec) == 0) {
    return std::string("Invalid sample rate or channel count");
  }
  return std::nullopt;
}

std::unique_ptr<AudioStream> PulseLayer::open_input_impl(const InputStreamParams& params, InputCallback callback) {
  const std::string device = server_name(*connection_, params.device, true);
  const pa_sample_spec spec = sample_spec(params.channels, params.sample_rate);
  if (pa_sample_spec_valid(&spec) == 0 || params.frames_per_block == 0) {
    throw AudioError("Invalid sample rate or channel count");
  }
  LoopLock lock(connection_->loop);
  pa_stream* raw = new_stream(*connection_, "Microphone", spec);
  auto stream = std::make_unique<PulseCaptureStream>(connection_, raw, params, std::move(callback));
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(params.frames_per_block * pa_frame_size(&spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // A chosen device that leaves ends the stream (the session reports it) rather than moving it.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    (device.empty() ? 0 : PA_STREAM_DONT_MOVE));
  if (pa_stream_connect_record(raw, device.empty() ? nullptr : device.c_str(), &attr, flags) < 0) {
    throw AudioError(context_error(pa_stream_get_context(raw)));
  }
  stream->attach();
  return stream;
}

std::unique_ptr<AudioStream> PulseLayer::open_output_impl(const OutputStreamParams& params) {
  const std::string device = server_name(*connection_, params.device, false);
  const pa_sample_spec spec = sample_spec(params.channels, params.sample_rate);
  if (pa_sample_spec_valid(&spec) == 0) {
    throw AudioError("Invalid sample rate or channel count");
  }
  LoopLock lock(connection_->loop);
  pa_stream* raw = new_stream(*connection_, "Speech", spec);
  auto stream = std::make_unique<PulsePlaybackStream>(connection_, raw, pa_frame_size(&spec));
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = bytes_for(kOutputBuffer, spec);
  // Playback starts once one 20 ms period is queued, not once the whole buffer is.
  attr.prebuf = bytes_for(std::chrono::milliseconds(20), spec);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // Timing kept current by the library, so playback_delay() needs no round trip.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | (device.empty() ? 0 : PA_STREAM_DONT_MOVE));
  if (pa_stream_connect_playback(raw, device.empty() ? nullptr : device.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    throw AudioError(context_error(pa_stream_get_context(raw)));
  }
  stream->attach();
  return stream;
}

}  // namespace tolkaris::engine
