#pragma once

#include <optional>

#include "recorder/channel.h"
#include "recorder/voice_sample.h"
#include "state/guarded_state.h"
#include "util/result.h"

namespace tolkaris::shell {

// An active voice sample recording: the sending end of its stop channel and the receiving end of
// its result channel. Dropping it (without a stop message) makes the worker close the microphone.
struct ActiveVoiceRecording {
  ChannelSender<Done> stop;
  ChannelReceiver<Result<VoiceSample>> result;
};

// Native state: at most one active voice recording.
class VoiceRecordingState : public GuardedState<std::optional<ActiveVoiceRecording>> {};

}  // namespace tolkaris::shell
