#pragma once

#include <optional>

#include "platform/process.h"
#include "state/guarded_state.h"

namespace tolkaris::shell {

// Native state: the backend child process the shell started, from a successful start until it is
// found dead or taken by the close hook. Dropping the record leaves the process alone.
class BackendProcessState : public GuardedState<std::optional<platform::SpawnedProcess>> {};

}  // namespace tolkaris::shell
