#include "app/app_lifecycle.h"

namespace tolkaris::shell {

AppOperations make_app_operations(VoiceRecorder& recorder, BackendSupervisor& supervisor, LifecycleHooks hooks) {
  AppOperations operations;
  operations.exit = [&recorder, &supervisor, hooks](int code) {
    recorder.cancel();
    supervisor.stop_backend();
    hooks.quit(code);
  };
  operations.restart = [&recorder, &supervisor, hooks]() -> Status {
    // A restart that cannot start the new instance must not leave this one without its backend.
    auto program = hooks.instance_program();
    if (!program) return Failure{"Failed to restart Tolkaris: " + program.error()};
    recorder.cancel();
    supervisor.stop_backend();
    if (Status started = hooks.start_instance(program.value()); !started) {
      return Failure{"Failed to restart Tolkaris: " + started.error()};
    }
    hooks.quit(0);
    return done();
  };
  return operations;
}

}  // namespace tolkaris::shell
