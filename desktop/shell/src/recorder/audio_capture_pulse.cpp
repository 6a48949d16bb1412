// Linux capture: a record stream on the sound server's default source (PulseAudio, or PipeWire
// through its PulseAudio protocol), driven by libpulse's threaded main loop.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "recorder/audio_capture.h"

namespace tolkaris::shell {
namespace {

// Bounds every exchange with the server, so a hung server cannot keep the recording worker forever.
constexpr auto kServerTimeout = std::chrono::seconds(5);

// Reads the connection's most recent error, so call it before another request replaces that, and
// with the loop locked once its thread runs.
std::string server_error(pa_context* context) {
  return context != nullptr ? pa_strerror(pa_context_errno(context)) : "the sound server is unavailable";
}

// Drives one recording through a fixed order: default_input connects and looks up the source,
// build creates a paused stream, start resumes it and close takes everything down. The caller's
// thread sends requests under the loop lock and sleeps in wait_until; the loop's thread runs the
// callbacks, which store results and signal. The lock guards the state both threads share.
class PulseAudioCapture final : public AudioCapture {
 public:
  PulseAudioCapture() = default;
  // Also cleans up after a failed step, since the failing methods leave their partly built objects
  // in the fields.
  ~PulseAudioCapture() override { close_impl(); }
  PulseAudioCapture(const PulseAudioCapture&) = delete;
  PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

 protected:
  std::variant<InputConfig, CaptureFailure> default_input_impl() override;
  std::optional<CaptureFailure> build_impl(const InputConfig& config, DataFn on_data, ErrorFn on_error) override;
  std::optional<CaptureFailure> start_impl() override;
  bool close_impl() override;

 private:
  // Waits (main loop lock held) until `done` holds or the server time-out passes.
  bool wait_until(const std::function<bool()>& done);
  // Runs one server operation to completion (lock held); false on time-out.
  bool finish(pa_operation* operation);
  // True for a failed or terminated connection, and also for one that was never started.
  bool context_failed() const { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
  std::optional<std::string> connect();

  // Wakes the thread sleeping in wait_until. The 0 means the loop does not wait for that thread to
  // acknowledge.
  static void signal(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }
  static void on_context_state(pa_context*, void* self) { signal(static_cast<PulseAudioCapture*>(self)->loop_); }
  static void on_stream_state(pa_stream* stream, void* self_ptr);
  static void on_read(pa_stream* stream, std::size_t, void* self_ptr);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Set by the timer on the loop's thread and reset at the start of each wait.
  bool timed_out_ = false;
  int cork_success_ = 0;
  // True from a successful start until close; it lets on_stream_state report only failures during
  // recording.
  bool running_ = false;
  bool closed_ = false;
  std::string source_;
  // Channel layout of the source as reported by default_input, reused when the stream is built.
  pa_channel_map source_map_{};
  InputConfig config_;
  // Divisor in on_read. It starts at 1 so that it is never zero, and build_impl sets the real
  // size.
  std::size_t frame_bytes_ = 1;
  DataFn on_data_;
  ErrorFn on_error_;
};

// Sleeping on the loop has no time limit of its own, so a timer on the same loop provides one by
// signalling too. Waiting releases the lock, which lets callbacks run, and takes it again before
// the condition is tested.
bool PulseAudioCapture::wait_until(const std::function<bool()>& done) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval deadline{};
  pa_gettimeofday(&deadline);
  // The deadline is an absolute time: now plus 5 seconds, added as 5,000,000 microseconds.
  pa_timeval_add(&deadline, std::chrono::duration_cast<std::chrono::microseconds>(kServerTimeout).count());
  timed_out_ = false;
  pa_time_event* timer = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self_ptr) {
    auto* self = static_cast<PulseAudioCapture*>(self_ptr);
    self->timed_out_ = true;
    signal(self->loop_);
      },
      this);
  while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
  // Freed before returning, so an old timer cannot end a later wait early.
  api->time_free(timer);
  // Tested once more, so a condition met just as the time ran out still counts as success.
  return done();
}

bool PulseAudioCapture::finish(pa_operation* operation) {
  // libpulse returns null when it could not even send the request.
  if (operation == nullptr) return false;
  const bool finished =
      wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || context_failed(); });
  // Cancelling guarantees that the callback will not run later, when the caller's stack data it
  // points to is gone.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  // A lost connection also ends the wait, so the end of waiting alone does not mean the server
  // answered.
  return finished && !context_failed();
}

std::optional<std::string> PulseAudioCapture::connect() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return std::string("cannot create the sound server's main loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tolkaris");
  if (context_ == nullptr) return std::string("cannot create a sound server connection");
  // Set before connecting, so that no state change is missed. No lock is needed until the loop's
  // thread starts below.
  pa_context_set_state_callback(context_, on_context_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return server_error(context_);
  if (pa_threaded_mainloop_start(loop_) < 0) return std::string("cannot start the sound server's main loop");
  pa_threaded_mainloop_lock(loop_);
  const bool ready = wait_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY || context_failed(); });
  std::optional<std::string> failure;
  // Three outcomes are told apart: ready, a connection that failed with an error of its own, and
  // silence until the time-out.
  if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    failure = context_failed() ? server_error(context_) : "the sound server did not answer";
  }
  pa_threaded_mainloop_unlock(loop_);
  return failure;
}

std::variant<InputConfig, CaptureFailure> PulseAudioCapture::default_input_impl() {
  // Every connection failure is reported as a missing device, since without the server no source
  // can be reached.
  if (auto failure = connect()) return CaptureFailure{CaptureFailure::Step::NoDevice, *failure};

  pa_threaded_mainloop_lock(loop_);
  // Lives on this stack frame and is handed to the callbacks by pointer; that works because finish
  // either completes or cancels the operation before returning.
  struct Lookup {
    PulseAudioCapture* self;
    bool found = false;
    pa_sample_spec spec{};
  } lookup{this};
  const bool answered = finish(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<Lookup*>(data)->self;
    // The info structure is valid only during the callback, so the name is copied into the string.
    if (info != nullptr && info->default_source_name != nullptr) self->source_ = info->default_source_name;
    signal(self->loop_);
      },
      &lookup));
  if (!answered) {
    const std::string text = server_error(context_);
    pa_threaded_mainloop_unlock(loop_);
    return CaptureFailure{CaptureFailure::Step::ReadConfig, text};
  }
  if (source_.empty()) {
    pa_threaded_mainloop_unlock(loop_);
    return CaptureFailure{CaptureFailure::Step::NoDevice, "no default source"};
  }
  const bool listed = finish(pa_context_get_source_info_by_name(
      context_, source_.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* found = static_cast<Lookup*>(data);
    // The server calls once per entry with eol 0 and then once more with eol set and no entry;
    // only the first kind carries data.
    if (eol == 0 && info != nullptr) {
      found->found = true;
      found->spec = info->sample_spec;
      found->self->source_map_ = info->channel_map;
    }
    signal(found->self->loop_);
      },
      &lookup));
  // Read while the lock is still held, since the loop's thread may change it afterwards.
  const int error = pa_context_errno(context_);
  pa_threaded_mainloop_unlock(loop_);
  if (!lookup.found) {
    // The default source named by the server may vanish between the two questions.
    if (listed || error == PA_ERR_NOENTITY) return CaptureFailure{CaptureFailure::Step::NoDevice, source_ + " is gone"};
    return CaptureFailure{CaptureFailure::Step::ReadConfig, pa_strerror(error)};
  }
  if (!pa_sample_spec_valid(&lookup.spec)) {
    return CaptureFailure{CaptureFailure::Step::ReadConfig, "the source reports an invalid sample specification"};
  }
  InputConfig config;
  config.sample_rate = lookup.spec.rate;
  config.channels = lookup.spec.channels;
  // The server converts for its clients, as a shared-mode audio service does: 16-bit sources are
  // read as they are, every other format (24/32-bit, 8-bit, A-law, big-endian) as 32-bit float,
  // which holds them without loss.
  config.format = lookup.spec.format == PA_SAMPLE_S16NE ? SampleFormat::Int16 : SampleFormat::Float32;
  return config;
}

std::optional<CaptureFailure> PulseAudioCapture::build_impl(const InputConfig& config, DataFn on_data,
                                                            ErrorFn on_error) {
  const auto fail = [](std::string text) { return CaptureFailure{CaptureFailure::Step::Build, std::move(text)}; };
  // Catches a build without a preceding successful lookup, and one after close.
  if (context_ == nullptr) return fail("the sound server is not connected");
  pa_sample_spec spec{};
  switch (config.format) {
    case SampleFormat::Int16:
      spec.format = PA_SAMPLE_S16NE;
      break;
    case SampleFormat::Float32:
      spec.format = PA_SAMPLE_FLOAT32NE;
      break;
    default:
      return fail("the sound server cannot deliver this sample format");
  }
  spec.rate = config.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config.channels);
  if (!pa_sample_spec_valid(&spec)) return fail("invalid sample specification");
  config_ = config;
  // Bytes for one sample of every channel: 16-bit stereo gives 2 x 2 = 4, float stereo gives 8.
  frame_bytes_ = pa_frame_size(&spec);
  // Stored before the stream exists, because the loop's thread may use the callbacks as soon as it
  // is connected.
  on_data_ = std::move(on_data);
  on_error_ = std::move(on_error);

  pa_threaded_mainloop_lock(loop_);
  pa_channel_map map = source_map_;
  // The source's own layout is kept when the channel counts agree, so channels are not rearranged;
  // otherwise a default layout for that count is used.
  if (map.channels != spec.channels) pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(context_, "Voice sample", &spec, &map);
  if (stream_ == nullptr) {
    const std::string text = server_error(context_);
    pa_threaded_mainloop_unlock(loop_);
    return fail(text);
  }
  pa_stream_set_state_callback(stream_, on_stream_state, this);
  pa_stream_set_read_callback(stream_, on_read, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Asks for pieces of about 20 ms. At 48,000 Hz in 16-bit stereo that is 960 frames of 4 bytes,
  // or 3,840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
  // These three fields concern playback only; -1 leaves them to the server.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Corked until start(), so nothing is delivered before the recorder is ready for it.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  std::optional<CaptureFailure> failure;
  // On failure the stream stays in its field, and close_impl releases it.
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
    failure = fail(server_error(context_));
  } else if (!wait_until([&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
             pa_stream_get_state(stream_) != PA_STREAM_READY) {
    failure = fail(pa_stream_get_state(stream_) == PA_STREAM_CREATING ? "the sound server did not answer"
                                                                      : server_error(context_));
  }
  pa_threaded_mainloop_unlock(loop_);
  return failure;
}

std::optional<CaptureFailure> PulseAudioCapture::start_impl() {
  if (stream_ == nullptr) return CaptureFailure{CaptureFailure::Step::Start, "the stream was not built"};
  pa_threaded_mainloop_lock(loop_);
  // Cleared first, so a result left from before cannot pass for this request's answer.
  cork_success_ = 0;
  // The 0 asks to resume rather than pause. Data can arrive while this waits, so on_data may run
  // before start returns.
  const bool answered = finish(pa_stream_cork(
      stream_, 0,
      [](pa_stream*, int ok, void* self_ptr) {
    auto* self = static_cast<PulseAudioCapture*>(self_ptr);
    self->cork_success_ = ok;
    signal(self->loop_);
      },
      this));
  std::optional<CaptureFailure> failure;
  // An answer is not yet a success: the server can reply that it refused, which the callback
  // records as 0.
  if (!answered || cork_success_ == 0) {
    failure = CaptureFailure{CaptureFailure::Step::Start,
                             answered ? server_error(context_) : "the sound server did not answer"};
  } else {
    // Set only now, so a failure during the start comes back through the return value and not also
    // through on_error.
    running_ = true;
  }
  pa_threaded_mainloop_unlock(loop_);
  return failure;
}

// Detaches the callbacks first, then releases the stream, the connection and the loop, each before
// the object it depends on. It must not be called from on_data or on_error, because the loop's
// thread would then wait for itself.
bool PulseAudioCapture::close_impl() {
  if (closed_) return true;
  // Never reset, so later calls return at once and the object cannot be used for a second
  // recording.
  closed_ = true;
  if (loop_ == nullptr) return true;
  pa_threaded_mainloop_lock(loop_);
  running_ = false;
  if (stream_ != nullptr) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The lock must be released before stopping, or the loop's thread could not take it to finish
  // and the join would hang.
  pa_threaded_mainloop_unlock(loop_);
  // Joins the loop's thread: no callback runs after this.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  return true;
}

void PulseAudioCapture::on_stream_state(pa_stream* stream, void* self_ptr) {
  auto* self = static_cast<PulseAudioCapture*>(self_ptr);
  if (self->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED && self->on_error_) {
    self->on_error_(server_error(self->context_));
  }
  // Signalled for every state change, because build_impl is waiting for the stream to leave the
  // creating state.
  signal(self->loop_);
}

void PulseAudioCapture::on_read(pa_stream* stream, std::size_t, void* self_ptr) {
  auto* self = static_cast<PulseAudioCapture*>(self_ptr);
  // Drains everything that is ready, as one notification can cover several fragments.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means the buffer is empty and there is nothing to drop.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) stands for lost audio; nothing is delivered for it.
    if (data != nullptr) self->on_data_(data, bytes / self->frame_bytes_);
    // Needed for holes as well, or the loop would see the same fragment again. It also ends the
    // life of the data pointer, so on_data has to finish with the samples before it returns.
    pa_stream_drop(stream);
  }
}

}  // namespace

// Construction does not contact the server; the connection is made by default_input.
std::unique_ptr<AudioCapture> create_platform_audio_capture() { return std::make_unique<PulseAudioCapture>(); }

}  // namespace tolkaris::shell
