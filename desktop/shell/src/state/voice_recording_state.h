#pragma once

#include <optional>

#include "state/guarded_state.h"

namespace tolkaris::shell {

// An active voice sample recording: the ends of its stop and result channels (the recorder fills
// this in; until then no recording is ever active).
struct ActiveVoiceRecording {};

// Native state: at most one active voice recording.
class VoiceRecordingState : public GuardedState<std::optional<ActiveVoiceRecording>> {};

}  // namespace tolkaris::shell
