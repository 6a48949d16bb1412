#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/audio_layer.h"
#include "support/child_process.h"

namespace tolkaris::testing {

// The headless audio rig of scripts/audio-rig.sh for one test process: a private PulseAudio daemon
// whose devices are those of a user's machine, described "Headset Microphone" (the default input),
// "Speakers" (the default output), "Headphones" and "Tolkaris Virtual Microphone" (a sink and the
// source fed by it). Starting it exports its environment into this process, so create it before
// the audio layer is first used (engine::shared_audio_layer()). The daemon stops with the object,
// and by itself should the process die.
class AudioRig {
 public:
  AudioRig();
  ~AudioRig();
  AudioRig(const AudioRig&) = delete;
  AudioRig& operator=(const AudioRig&) = delete;

  // One rig for the whole test process, started on first use and stopped at exit.
  static AudioRig& shared();

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Sound-server names of the rig's devices, for recorders and unplug().
  static constexpr const char* kMicFeed = "mic_feed";
  static constexpr const char* kVirtualMicrophone = "tolkaris_virtual_microphone";
  // The virtual microphone's recording side: what a meeting app hears.
  static constexpr const char* kVirtualMicrophoneSource = "tolkaris_virtual_microphone_input";
  // Descriptions: the names the user (and the audio layer's list) sees.
  static constexpr const char* kMicrophoneName = "Headset Microphone";
  static constexpr const char* kVirtualMicrophoneName = "Tolkaris Virtual Microphone";

  // Index of the device with exactly this name in the layer's list; with `output`, of the one that
  // plays (the virtual microphone is a playback and a recording device under one name).
  static std::optional<int> device_index(engine::AudioLayer& layer, const std::string& name, bool output = false);

  // Plays a WAV file into the microphone's feed; returns once it has played.
  void play_into_microphone(const std::filesystem::path& wav) const;
  // Starts playing a WAV file into the microphone's feed and returns at once.
  [[nodiscard]] std::unique_ptr<ChildProcess> start_microphone_feed(const std::filesystem::path& wav) const;

  // Records what a playback sink ("headphones", "speakers", kVirtualMicrophone) plays, as raw s16le;
  // with `from_source`, what a recording source (kVirtualMicrophoneSource) delivers instead.
  class Recorder {
   public:
    Recorder(const AudioRig& rig, const std::string& sink, int sample_rate, int channels, bool from_source = false);
    ~Recorder();
    // Waits until the recording ends in 0.4 s of silence (or stops growing), ends it and returns
    // the interleaved samples it holds.
    std::vector<std::int16_t> finish();
    // The interleaved samples recorded so far; the recording goes on.
    [[nodiscard]] std::vector<std::int16_t> so_far() const;

   private:
    std::filesystem::path file_;
    int sample_rate_;
    int channels_;
    std::unique_ptr<ChildProcess> process_;
  };

  // Number of recording streams that programs have connected to the daemon.
  [[nodiscard]] int recording_streams() const;
  // Number of playback streams connected to the daemon's sinks, the microphone's feed left out.
  [[nodiscard]] int playback_streams() const;

  // Removes a device the way unplugging it does: unloads the sound-server module of the sink
  // (kMicFeed for the microphone, "headphones", "speakers", kVirtualMicrophone), with the sources
  // that remap its monitor, and ends the streams that played to it or recorded from them;
  // plug_back() loads the modules again as the rig first did.
  void unplug(const std::string& sink) const;
  void plug_back(const std::string& sink) const;

  // Ends the sound server as a crash does (SIGKILL, its clients' connections cut), then starts it
  // again, as the rig first did, at the same address.
  void kill_server() const;
  void restart_server() const;

  // Exports this rig's environment into the process again (after another rig has replaced it).
  void apply_environment() const;

 private:
  [[nodiscard]] std::string run(const std::string& command) const;
  // The rig script's module lines of a sink: its null sink and the sources remapping its monitor.
  [[nodiscard]] std::vector<std::string> module_lines(const std::string& sink) const;
  void sound_server_command(const std::string& command) const;
  void apply_environment(const std::string& env_lines) const;

  TempDir dir_;
};

// Reads a file of raw s16le samples.
std::vector<std::int16_t> read_s16_file(const std::filesystem::path& path);

}  // namespace tolkaris::testing
