#pragma once

#include <filesystem>
#include <functional>

#include "commands/shell_commands.h"
#include "recorder/voice_recorder.h"
#include "supervisor/backend_supervisor.h"
#include "util/result.h"

namespace tolkaris::shell {

struct LifecycleHooks {
  // The program a restart starts; resolved before anything is stopped.
  std::function<Result<std::filesystem::path>()> instance_program;
  // Starts that program as a new instance.
  std::function<Status(const std::filesystem::path& program)> start_instance;
  // Ends the event loop with this exit code (called from the command's own thread).
  std::function<void(int code)> quit;
};

// The page's exit and restart. Both end the voice recording and stop the backend the way the
// close hook does before the process goes, so the next instance never meets our own backend as
// an older one. They block for the backend's shutdown wait: run them off the UI thread.
AppOperations make_app_operations(VoiceRecorder& recorder, BackendSupervisor& supervisor, LifecycleHooks hooks);

}  // namespace tolkaris::shell
