#pragma once

#include "audio/audio_environment.h"
#include "bridge/command_registry.h"
#include "recorder/voice_recorder.h"
#include "supervisor/backend_supervisor.h"
#include "updater/updater.h"

namespace tolkaris::shell {

class WebHost;

// Registers the shell's own commands (the backend, audio-environment, OS and voice recording
// commands) with the services they use.
void register_shell_commands(CommandRegistry& registry, BackendSupervisor& supervisor, AudioEnvironment& audio,
                             VoiceRecorder& recorder);

// Page-callable application operations: the process exits and restarts skip the close hook but
// stop the backend as it does (make_app_operations).
struct AppOperations {
  std::function<void(int code)> exit;
  std::function<Status()> restart;
};

// Registers the window, app and process operations granted to the page.
void register_platform_operations(CommandRegistry& registry, WebHost& host, AppOperations app);

// Registers the updater's check, download, install and download-and-install, run on the
// updater's own thread. Each takes an optional `rid` naming the checked update (default: the
// latest check's).
void register_updater_operations(CommandRegistry& registry, Updater& updater);

}  // namespace tolkaris::shell
