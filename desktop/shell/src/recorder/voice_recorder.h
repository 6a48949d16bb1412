#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "recorder/audio_capture.h"
#include "recorder/voice_recording_state.h"
#include "recorder/voice_sample.h"
#include "util/result.h"

namespace tolkaris::shell {

struct RecorderSettings {
  // How long start waits for the worker to open the microphone.
  std::chrono::milliseconds ready_timeout{3000};
  // How long stop waits for the worker's WAV file.
  std::chrono::milliseconds result_timeout{5000};
  // Pause between closing the stream and reading the samples.
  std::chrono::milliseconds settle_after_close{80};
  // A recording left running (page reloaded, window closed) keeps only this much audio and
  // releases the microphone once it is reached; the interface itself stops after a few seconds.
  std::chrono::seconds max_length{300};
};

// Records a voice sample from the system's default microphone: start() opens it on a worker
// thread of its own, stop() hands back the capture as a mono 16-bit WAV file. The two meet the
// worker only through the channels kept in VoiceRecordingState.
// Each worker is owned here: one that has ended is joined at the next start, the rest by
// stop_workers() or the destructor.
// Thread safety: every member may be called from any thread; start() holds the state's lock while
// it waits for the microphone (up to ready_timeout).
class VoiceRecorder {
 public:
  static constexpr std::chrono::seconds kDestroyWait{5};

  VoiceRecorder(VoiceRecordingState& state, AudioCaptureFactory capture, RecorderSettings settings = {});
  // stop_workers(kDestroyWait); past it the process ends (see stop_workers).
  ~VoiceRecorder();
  VoiceRecorder(const VoiceRecorder&) = delete;
  VoiceRecorder& operator=(const VoiceRecorder&) = delete;

  // Opens the microphone; a recording already active goes on unchanged.
  Status start();
  // Ends the active recording and returns its sample.
  Result<VoiceSample> stop();
  // Ends the active recording, if any, without waiting for its result (the page that started it
  // is gone).
  void cancel();
  // cancel(), then waits up to `deadline` for every worker and joins it. A worker ends within a
  // tick of its recording's end unless a call into the sound system hangs; then this returns false
  // and the owner ends the process (the worker owns all it touches, but must not be left behind).
  bool stop_workers(std::chrono::milliseconds deadline);
  // Worker threads held now (ended ones not yet joined included).
  [[nodiscard]] std::size_t workers();

 private:
  // Joins the workers that have ended. Lock held.
  void join_ended_locked();

  VoiceRecordingState& state_;
  AudioCaptureFactory capture_;
  RecorderSettings settings_;

  std::mutex workers_mutex_;
  std::condition_variable worker_ended_;
  std::uint64_t next_worker_ = 0;
  std::map<std::uint64_t, std::thread> workers_;
  std::set<std::uint64_t> ended_;
};

}  // namespace tolkaris::shell
