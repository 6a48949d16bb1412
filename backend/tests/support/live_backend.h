#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/audio_rig.h"
#include "support/backend_process.h"
#include "support/local_cloud_fixture.h"
#include "support/proc_stats.h"

namespace tolkaris::testing {

// The real backend program against the local stand-ins, on the audio rig of this process (the
// rig's environment must be in place before the backend starts), with a client for its API.
class LiveBackend {
 public:
  // The stand-ins start here, with a recognition script that gives every stretch of speech a new
  // sentence; the backend starts with start_backend().
  explicit LiveBackend(AudioRig& rig = AudioRig::shared());
  // Starts the backend; `extra_env` adds to or replaces its environment.
  void start_backend(std::map<std::string, std::string> extra_env = {});

  LocalCloudInstance& cloud() { return *cloud_; }
  BackendProcess& backend() { return *backend_; }
  [[nodiscard]] pid_t pid() const { return backend_->process().pid(); }

  nlohmann::json get(const std::string& path);
  std::pair<int, nlohmann::json> post(const std::string& path, const std::string& body = "");
  // Polls the live state every 300 ms until `done` holds or `limit` passes; the last state read.
  nlohmann::json poll_live_state(const std::function<bool(const nlohmann::json&)>& done,
                                 std::chrono::milliseconds limit = std::chrono::seconds(40));
  static bool has_translation(const nlohmann::json& live);
  // The number of translated entries in a live state.
  static std::size_t translations(const nlohmann::json& live);
  // Starts a session ("test" for Listen, "broadcast") with speech looping into the microphone, and
  // waits for its first translation.
  void start_session(const std::string& route = "test");
  // Stops the session and the speech.
  void stop_session();
  // Stops the speech only.
  void stop_speech();
  // Chooses the Listen output device by name.
  void choose_output(const std::string& name);
  // PATCH /api/settings with `patch`; the answer's status and body.
  std::pair<int, nlohmann::json> patch_settings(const nlohmann::json& patch);

  // Three sentences of synthetic speech in `dir`, a pause after each.
  static std::filesystem::path speech_wav(const std::filesystem::path& dir);

  // The backend's threads, descriptors and RSS once it has settled after start.
  ProcSample settled_sample();

  ~LiveBackend();

 private:
  AudioRig& rig_;
  TempDir dir_;
  std::unique_ptr<LocalCloudInstance> cloud_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
  std::unique_ptr<BackendProcess> backend_;
  std::unique_ptr<httplib::Client> client_;
  std::string token_;
};

}  // namespace tolkaris::testing
