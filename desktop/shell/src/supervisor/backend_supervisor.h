#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "supervisor/backend_locator.h"
#include "supervisor/backend_process_state.h"
#include "supervisor/backend_wire.h"
#include "util/result.h"

namespace tolkaris::shell {

struct BackendStatus {
  bool running = false;
  bool managed = false;
  std::string api_url;
  std::string message;

  // Keys in the fixed order running, managed, apiUrl, message.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

struct SupervisorSettings {
  BackendEndpoint endpoint;
  std::string app_version;
  std::chrono::milliseconds probe_timeout{600};
  std::chrono::milliseconds poll_interval{150};
  // Each wait gives up once this many whole seconds have passed.
  int start_wait_seconds = 30;
  int shutdown_wait_seconds = 3;
  int exit_wait_seconds = 3;
  std::chrono::milliseconds exit_poll_interval{100};
  // A backend that stopped answering after the shutdown request but never exits is ended after this.
  std::chrono::milliseconds stopped_exit_bound{5000};
};

// Owns the lifetime of the backend process: starts it on request, reports its state and stops it
// when the window closes. After stop_backend() or abandon() it starts nothing any more.
// Thread safety: every member may be called from any thread; the process record is guarded by
// BackendProcessState's lock.
class BackendSupervisor {
 public:
  BackendSupervisor(BackendProcessState& state, BackendLocator locator, SupervisorSettings settings);

  BackendStatus status();
  Result<BackendStatus> ensure_started();
  // The close hook (and the page's exit and restart): asks any backend on the address to shut down,
  // then ends the managed child. Runs once; a concurrent second call waits for the first.
  void stop_backend();
  // For exits that skip the close hook: starts nothing more and ends the waits at once; the
  // child, if any, keeps running.
  void abandon();

  [[nodiscard]] const SupervisorSettings& settings() const { return settings_; }

 private:
  bool probe();
  Status start_locked(std::optional<platform::SpawnedProcess>& record);
  // Sleeps one interval; false when the supervisor was closed meanwhile.
  bool pause(std::chrono::milliseconds interval);
  [[nodiscard]] bool closed() const { return closed_.load(); }
  void close();
  void stop_backend_once();

  BackendProcessState& state_;
  BackendLocator locator_;
  SupervisorSettings settings_;
  std::atomic<bool> closed_{false};
  std::once_flag stop_once_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

}  // namespace tolkaris::shell
