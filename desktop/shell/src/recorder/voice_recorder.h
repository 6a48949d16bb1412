#pragma once

#include <chrono>

#include "recorder/audio_capture.h"
#include "recorder/voice_sample.h"
#include "recorder/voice_recording_state.h"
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
// Thread safety: every member may be called from any thread; start() holds the state's lock while
// it waits for the microphone (up to ready_timeout).
class VoiceRecorder {
 public:
  VoiceRecorder(VoiceRecordingState& state, AudioCaptureFactory capture, RecorderSettings settings = {});

  // Opens the microphone; a recording already active goes on unchanged.
  Status start();
  // Ends the active recording and returns its sample.
  Result<VoiceSample> stop();
  // Ends the active recording, if any, without waiting for its result (the page that started it
  // is gone).
  void cancel();

 private:
  VoiceRecordingState& state_;
  AudioCaptureFactory capture_;
  RecorderSettings settings_;
};

}  // namespace tolkaris::shell
