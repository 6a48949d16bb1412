/*
 * Keeps at most one backend child in the shared process record and judges by health probes whether
 * a backend is answering. ensure_started() checks the record, clears away a backend it does not
 * manage, spawns under the record's lock and then polls with the lock released. stop_backend()
 * closes the supervisor first, asks the backend over HTTP to shut down, and then waits for the
 * child or kills it. The closed flag refuses later starts and also wakes a start that is still
 * polling.
 */
#include "supervisor/backend_supervisor.h"

#include <thread>

#include "support/console.h"

namespace tolkaris::shell {
namespace {

constexpr const char* kProcessStateUnavailable = "Backend process state is unavailable";
constexpr const char* kClosing = "Tolkaris is closing";
constexpr const char* kOlderBackend =
    "An older Tolkaris backend is already running and could not be stopped. Quit Tolkaris completely and open it "
    "again.";
constexpr const char* kNeverReady = "Backend process started but health check did not become ready";

using Clock = std::chrono::steady_clock;

// The cast truncates, so 2.9 s counts as 2. That is why the callers compare with the limit minus
// one.
long long whole_seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

}  // namespace

nlohmann::ordered_json BackendStatus::to_json() const {
  nlohmann::ordered_json out;
  out["running"] = running;
  out["managed"] = managed;
  out["apiUrl"] = api_url;
  out["message"] = message;
  return out;
}

BackendSupervisor::BackendSupervisor(BackendProcessState& state, BackendLocator locator, SupervisorSettings settings)
    : state_(state), locator_(std::move(locator)), settings_(std::move(settings)) {}

bool BackendSupervisor::probe() { return probe_backend_health(settings_.endpoint, settings_.probe_timeout); }

bool BackendSupervisor::pause(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  // wait_for returns the predicate's value, so the negation is true after a full interval. The
  // predicate also covers spurious wake-ups and a close() that came before the wait.
  return !wake_.wait_for(lock, interval, [this] { return closed(); });
}

void BackendSupervisor::close() {
  {
    // Setting the flag under the mutex keeps the notification from falling between a waiter's
    // check and its sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    closed_.store(true);
  }
  wake_.notify_all();
}

void BackendSupervisor::abandon() { close(); }

BackendStatus BackendSupervisor::status() {
  BackendStatus status;
  status.running = probe();
  // Tells only that a record exists; the child may have exited since. Without the lock, managed
  // stays false.
  if (auto guard = state_.lock()) status.managed = (*guard)->has_value();
  status.api_url = settings_.endpoint.api_url();
  // A second, independent probe: the two answers may differ if the backend changed meanwhile.
  status.message = probe() ? "Backend is running" : "Backend is not reachable";
  return status;
}

Result<BackendStatus> BackendSupervisor::ensure_started() {
  const BackendStatus ready{true, true, settings_.endpoint.api_url(), ""};
  bool child_still_starting = false;
  {
    auto guard = state_.lock();
    if (!guard) return Failure{kProcessStateUnavailable};
    if (closed()) return Failure{kClosing};
    auto& record = **guard;
    if (record) {
      if (probe()) {
        BackendStatus status = ready;
        status.message = "Backend is already managed";
        return status;
      }
      // Only a child reported as running keeps its record. After an exit or a failed query the
      // record is dropped, so that the second locked block spawns a new child.
      const auto exit = record->try_wait();
      if (exit == platform::SpawnedProcess::ExitQuery::Running) {
        child_still_starting = true;
      } else {
        record.reset();
      }
    }
  }

  // A backend that answers while we manage none is left from an earlier run: it is never adopted.
  // Our own child that finished starting meanwhile is not such a backend.
  if (!child_still_starting && probe()) {
    if (probe()) post_backend_command(settings_.endpoint, "POST /api/session/stop");
    if (probe()) return Failure{kOlderBackend};
  }

  {
    // The record was unlocked during the network calls, so both the flag and the record are
    // checked again. If another caller has spawned a child meanwhile, this call just waits for
    // that one.
    auto guard = state_.lock();
    if (!guard) return Failure{kProcessStateUnavailable};
    if (closed()) return Failure{kClosing};
    auto& record = **guard;
    if (!record) {
      Status started = start_locked(record);
      if (!started) return Failure{started.error()};
    }
  }

  const auto start = Clock::now();
  while (true) {
    // With a limit of 30 this first holds at 30.0 s, when 30 > 29.
    if (whole_seconds_since(start) > settings_.start_wait_seconds - 1) return Failure{kNeverReady};
    if (probe()) {
      BackendStatus status = ready;
      status.message = "Backend started";
      return status;
    }
    if (!pause(settings_.poll_interval)) return Failure{kClosing};
  }
}

// The caller must hold the record's lock and have found the record empty. It is filled only after
// a successful spawn, so a failure leaves it empty and a later call can try again.
Status BackendSupervisor::start_locked(std::optional<platform::SpawnedProcess>& record) {
  auto plan = locator_.locate();
  if (!plan) return Failure{plan.error()};

  platform::SpawnOptions options;
  options.args = plan.value().args;
  options.working_directory = plan.value().working_directory;
  options.null_stdio = true;
  options.own_session = true;
  // Host and port come from the same endpoint the probes use, so the child is told the address
  // where the shell will look for it.
  options.env_overrides = {
      {"API_HOST", settings_.endpoint.host},
      {"API_PORT", std::to_string(settings_.endpoint.port)},
      {"LANG", "en_US.UTF-8"},
      {"LC_ALL", "en_US.UTF-8"},
      {"TOLKARIS_RUNTIME_MODE", "brain"},
      {"TOLKARIS_BRAIN_SEGMENTATION", "1"},
      {"TOLKARIS_APP_VERSION", settings_.app_version},
  };
  auto process = platform::SpawnedProcess::spawn(plan.value().program, options);
  if (!process) {
    const bool bundled = plan.value().origin == LaunchPlan::Origin::Bundled;
    return Failure{std::string(bundled ? "Failed to start bundled backend: " : "Failed to start dev backend: ") +
                   process.error()};
  }
  print_line("Started backend " + plan.value().program.string() + " (pid " + std::to_string(process.value().pid()) +
             ")");
  record = std::move(process).value();
  return done();
}

void BackendSupervisor::stop_backend() {
  std::call_once(stop_once_, [this] { stop_backend_once(); });
}

void BackendSupervisor::stop_backend_once() {
  // Closing comes first so that no new start passes its check. A start already past it holds the
  // record's lock, and its child is picked up further down.
  close();

  // A backend started by an earlier run is asked too.
  post_backend_command(settings_.endpoint, "POST /api/shutdown");
  bool stopped = false;
  const auto shutdown_start = Clock::now();
  while (true) {
    const bool healthy = probe();
    // At the limit the last probe decides whether the backend counts as stopped.
    if (whole_seconds_since(shutdown_start) > settings_.shutdown_wait_seconds - 1) {
      stopped = !healthy;
      break;
    }
    if (!healthy) {
      stopped = true;
      break;
    }
    // A plain sleep is needed here: the supervisor is already closed, so pause() would return at
    // once and the loop would spin.
    std::this_thread::sleep_for(settings_.poll_interval);
  }

  auto guard = state_.lock();
  if (!guard) return;
  // A moved-from optional still holds a value, so the reset that follows is what empties the
  // shared record.
  std::optional<platform::SpawnedProcess> record = std::move(**guard);
  (*guard)->reset();
  if (!record) return;

  if (stopped) {
    if (record->wait_for(settings_.stopped_exit_bound)) return;
    print_line("Backend stopped answering but did not exit; ending it");
  } else {
    const auto exit_start = Clock::now();
    while (whole_seconds_since(exit_start) <= settings_.exit_wait_seconds - 1) {
      const auto exit = record->try_wait();
      if (exit == platform::SpawnedProcess::ExitQuery::Exited) return;
      // A child whose state cannot be queried is not polled any longer but ended below.
      if (exit == platform::SpawnedProcess::ExitQuery::Failed) break;
      std::this_thread::sleep_for(settings_.exit_poll_interval);
    }
    print_line("Backend did not shut down; ending it");
  }
  record->kill();
  record->wait();
}

}  // namespace tolkaris::shell
