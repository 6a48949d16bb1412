/*
 * Records from the microphone on a worker thread and hands back a Base64 WAV sample or a failure
 * text. start() gives the worker one end of three one-message channels, waits on ready, and stores
 * the ends of stop and result in the shared state. stop() takes them out, sends the stop message
 * and waits for the result; cancel() just drops them, which also ends the worker. The audio
 * callback fills a store local to the worker, read only after the stream is closed. Ended workers
 * list their id and are joined later under workers_mutex_.
 */
#include "recorder/voice_recorder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/console.h"

namespace tolkaris::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRecordingStateUnavailable = "Recording state is unavailable";

std::string failure_text(const CaptureFailure& failure) {
  switch (failure.step) {
    case CaptureFailure::Step::NoDevice:
      return "No system microphone is available";
    case CaptureFailure::Step::ReadConfig:
      return "Could not read microphone configuration: " + failure.detail;
    case CaptureFailure::Step::Build:
      return failure.detail;
    case CaptureFailure::Step::Start:
      return "Could not start microphone recording: " + failure.detail;
  }
  return failure.detail;
}

// The captured samples: preallocated for the longest recording, so the audio callback only writes
// into memory it owns and publishes the count. One writer (the callback), one reader (the worker,
// after the stream is closed).
class SampleStore {
 public:
  // The floats start uninitialised, so only the first count_ of them may be read.
  explicit SampleStore(std::size_t capacity)
      : capacity_(capacity), samples_(std::make_unique_for_overwrite<float[]>(std::max<std::size_t>(capacity, 1))) {}

  // Only the callback changes count_, so its own read is relaxed; the release store pairs with the
  // acquire in samples(). With capacity 100 and 90 held, 20 frames write 10 and set full_. A
  // buffer ending exactly at capacity sets it only on the next non-empty append.
  void append(const void* interleaved, std::size_t frames, const InputConfig& config) {
    const std::size_t held = count_.load(std::memory_order_relaxed);
    const std::size_t written = take_first_channel(interleaved, frames, config.channels, config.format,
                                                   std::span<float>(samples_.get() + held, capacity_ - held));
    count_.store(held + written, std::memory_order_release);
    if (written < frames) full_.store(true, std::memory_order_relaxed);
  }

  [[nodiscard]] bool full() const { return full_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::span<const float> samples() const {
    return {samples_.get(), count_.load(std::memory_order_acquire)};
  }

 private:
  std::size_t capacity_;
  std::unique_ptr<float[]> samples_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> full_{false};
};

// Closes the stream on every way out of the worker, before the store it writes into goes away.
struct CloseOnExit {
  AudioCapture& capture;
  ~CloseOnExit() { capture.close(); }
};

// Failures up to the stream's start go out on ready, later ones on result. Returning drops the
// worker's channel ends, which wakes a waiting receiver.
void record(std::unique_ptr<AudioCapture> capture, RecorderSettings settings, ChannelSender<Status> ready,
            ChannelReceiver<Done> stop, ChannelSender<Result<VoiceSample>> result) {
  auto input = capture->default_input();
  if (auto* failure = std::get_if<CaptureFailure>(&input)) {
    if (failure->step == CaptureFailure::Step::NoDevice && !failure->detail.empty()) {
      print_line("Voice recording: no microphone (" + failure->detail + ")");
    }
    ready.send(Failure{failure_text(*failure)});
    return;
  }
  const InputConfig config = std::get<InputConfig>(input);
  if (config.format == SampleFormat::Other) {
    ready.send(Failure{"Unsupported microphone sample format"});
    return;
  }

  const auto max_seconds = static_cast<std::size_t>(settings.max_length.count());
  // 300 seconds at 48000 Hz reserve 14,400,000 floats up front.
  SampleStore store(max_seconds * std::max<std::uint32_t>(config.sample_rate, 1));
  CloseOnExit closer{*capture};
  auto built = capture->build(
      config, [&store, config](const void* data, std::size_t frames) { store.append(data, frames, config); },
      [](const std::string& text) {
    std::fprintf(stderr, "Native voice recording stream error: %s\n", text.c_str());
    std::fflush(stderr);
      });
  if (built) {
    ready.send(Failure{failure_text(*built)});
    return;
  }
  if (auto started = capture->start()) {
    ready.send(Failure{failure_text(*started)});
    return;
  }
  const auto start_time = Clock::now();
  // Nobody waits any more (start gave up): the stop channel is closed too, so end here.
  if (!ready.send(done())) return;

  bool released = false;
  while (true) {
    // Waits up to 100 ms, but a message or a dropped sender wakes it at once. sender_gone() tells
    // a dropped sender from a plain timeout; without it the loop would spin.
    if (stop.receive_for(std::chrono::milliseconds(100)) || stop.sender_gone()) break;
    // The loop goes on after this early close, so a later stop() can still collect the audio;
    // released keeps it to one pass.
    if (store.full() && !released) {
      released = true;
      capture->close();
      print_line("Voice recording reached its length limit; the microphone is released");
    }
  }
  const bool trusted = capture->close();
  std::this_thread::sleep_for(settings.settle_after_close);
  // After cancel() nobody reads the result, so the encoding is skipped.
  if (result.receiver_gone()) return;
  if (!trusted) {
    result.send(Failure{"Recorded audio is unavailable"});
    return;
  }

  const std::span<const float> samples = store.samples();
  const std::size_t n = samples.size();
  const std::uint32_t rate = config.sample_rate;
  const float duration = static_cast<float>(n) / static_cast<float>(std::max<std::uint32_t>(rate, 1));
  // Half a second in whole samples: 24000 at 48000 Hz.
  if (n >= rate / 2) {
    VoiceSample sample;
    sample.base64 = encode_base64(encode_wav(samples, rate));
    sample.duration_seconds = duration;
    result.send(std::move(sample));
    return;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_time).count();
  // Shows the captured length, but no less than the elapsed time capped at 0.1: no samples after 2
  // seconds show 0.1, while 0.3 captured seconds stay 0.3.
  result.send(Failure{too_little_audio_message(std::max<double>(duration, std::min(elapsed, 0.1)))});
}

}  // namespace

VoiceRecorder::VoiceRecorder(VoiceRecordingState& state, AudioCaptureFactory capture, RecorderSettings settings)
    : state_(state), capture_(std::move(capture)), settings_(settings) {}

// Destroying a joinable std::thread calls std::terminate, so a worker that misses the deadline
// ends the process here instead. _Exit need not flush open streams, hence the explicit flush.
VoiceRecorder::~VoiceRecorder() {
  if (stop_workers(kDestroyWait)) return;
  print_line("A voice recording was still closing its microphone at exit; Tolkaris exits");
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

// Joining under the lock cannot deadlock: listing its id in ended_ is a worker's last use of the
// mutex.
void VoiceRecorder::join_ended_locked() {
  for (const auto id : ended_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    // An ended worker has left its function; the join returns at once.
    it->second.join();
    workers_.erase(it);
  }
  ended_.clear();
}

// cancel() comes first so that an active worker sees its channels dropped. It can block behind a
// start() holding the state lock, and that time is not part of deadline. ended_ holds only ids
// still in workers_, so equal sizes mean all have ended.
bool VoiceRecorder::stop_workers(std::chrono::milliseconds deadline) {
  cancel();
  std::unique_lock lock(workers_mutex_);
  const bool all = worker_ended_.wait_for(lock, deadline, [this] { return ended_.size() >= workers_.size(); });
  join_ended_locked();
  return all;
}

std::size_t VoiceRecorder::workers() {
  std::lock_guard lock(workers_mutex_);
  return workers_.size();
}

Status VoiceRecorder::start() {
  // Held until return, so a second start() waits here and then finds the recording active instead
  // of opening another.
  auto guard = state_.lock();
  if (!guard) return Failure{kRecordingStateUnavailable};
  if ((*guard)->has_value()) return done();

  auto [ready_sender, ready_receiver] = make_channel<Status>();
  auto [stop_sender, stop_receiver] = make_channel<Done>();
  auto [result_sender, result_receiver] = make_channel<Result<VoiceSample>>();
  {
    // Held across the emplace, so a quick worker cannot list its id in ended_ before its thread is
    // in workers_.
    std::lock_guard lock(workers_mutex_);
    join_ended_locked();
    const std::uint64_t id = next_worker_++;
    workers_.emplace(id,
                     std::thread([this, id, capture = capture_(), settings = settings_, ready = std::move(ready_sender),
                                  stop = std::move(stop_receiver), result = std::move(result_sender)]() mutable {
                       record(std::move(capture), settings, std::move(ready), std::move(stop), std::move(result));
                       {
                         std::lock_guard ended_lock(workers_mutex_);
                         ended_.insert(id);
                       }
                       worker_ended_.notify_all();
                     }));
  }

  // Leaving without storing the channel ends makes a late worker give up by itself.
  auto ready = ready_receiver.receive_for(settings_.ready_timeout);
  if (!ready) return Failure{"Microphone recording did not start in time"};
  if (!ready->ok()) return Failure{ready->error()};
  **guard = ActiveVoiceRecording{std::move(stop_sender), std::move(result_receiver)};
  return done();
}

Result<VoiceSample> VoiceRecorder::stop() {
  std::optional<ActiveVoiceRecording> active;
  {
    auto guard = state_.lock();
    if (!guard) return Failure{kRecordingStateUnavailable};
    // A moved-from optional still has a value, so the reset below is what marks the state idle.
    active = std::move(**guard);
    (*guard)->reset();
  }
  if (!active) return Failure{"No voice recording is active"};
  if (!active->stop.send(Done{})) return Failure{"Could not stop microphone recording"};
  auto result = active->result.receive_for(settings_.result_timeout);
  if (!result) return Failure{"Microphone recording did not finish in time"};
  return std::move(*result);
}

// Leaving the function drops both ends, result before stop, as members are destroyed in reverse
// order. The worker therefore wakes from its stop wait with the result receiver already gone.
void VoiceRecorder::cancel() {
  std::optional<ActiveVoiceRecording> active;
  {
    auto guard = state_.lock();
    if (!guard) return;
    active = std::move(**guard);
    (*guard)->reset();
  }
  if (active) print_line("Voice recording cancelled: the page that started it is gone");
}

}  // namespace tolkaris::shell
