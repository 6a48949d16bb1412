#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "engine/support/session_mode.h"

namespace tolkaris::engine {

// The settings one translation session runs with. One instance per session, shared by reference
// among the translator and its components, which only read it: what the microphone actually
// opened is its CaptureFormat, and a renewed recognition token stays with the transcriber.
struct BrainRuntimeSettings {
  std::string hosted_api_url;
  std::string auth_token;
  SessionMode mode = SessionMode::listen;
  std::string source_language;
  std::string target_language;
  std::string quality_preference;  // "faster" or "higher_quality"
  std::string app_version;
  std::string deepgram_access_token;
  // Address of the streaming recognition endpoint, filled by the API server from its configuration.
  std::string deepgram_url;
  std::optional<int> input_device_id;
  std::optional<int> output_device_id;
  int sample_rate = 48000;
  int output_sample_rate = 24000;
  int channels = 1;
  std::string dtype = "int16";
  int chunk_ms = 20;
  // How long a dropped recognition connection may stay away before the session fails.
  double recognition_give_up_s = 30.0;
  // A recognition connection that answers nothing, not even a ping, for this long has dropped.
  double recognition_silence_s = 10.0;
  // Hosted brain calls share kept-alive connections; false opens a fresh connection per call.
  bool reuse_hosted_connections = true;
  // Units whose translation and first speech are fetched while the unit before them plays; 0
  // handles one unit at a time, each translated only after the one before it was heard.
  int speech_lookahead = 2;
  // Past this delay behind the speaker, speech plays faster (same pitch), at most
  // `catch_up_max_rate` times; 1 or less never speeds up.
  double catch_up_target_s = 3.0;
  double catch_up_max_rate = 1.25;
  // Broadcast only: the speech also plays on `monitor_device_id` (the Listen output; none: the
  // default output) at `monitor_volume` (0..1), so the user hears what the cable carries.
  bool monitor = false;
  std::optional<int> monitor_device_id;
  double monitor_volume = 1.0;
  // The loop guard: the microphone's audio passes an echo canceller fed with what the session plays,
  // and a committed unit that repeats what the session itself said in the last seconds is dropped.
  bool echo_cancellation = true;

  // Frames in one capture block at `rate`, and at the configured rate.
  [[nodiscard]] int chunk_frames_at(int rate) const {
    return std::max(160, static_cast<int>(static_cast<long long>(rate) * chunk_ms / 1000));
  }
  [[nodiscard]] int chunk_frames() const { return chunk_frames_at(sample_rate); }

  [[nodiscard]] bool is_broadcast() const { return mode == SessionMode::broadcast; }
};

// One recognised word. Never changed after it is made.
struct WordToken {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  bool is_final = false;
};

}  // namespace tolkaris::engine
