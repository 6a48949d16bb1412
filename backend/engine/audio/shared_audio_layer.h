#pragma once

#include <string_view>

#include "engine/audio/audio_layer.h"

namespace tolkaris::engine {

// Chooses the process's audio layer: the sound server on Linux, PortAudio elsewhere. On Linux the
// environment variable TOLKARIS_AUDIO_LAYER=portaudio chooses PortAudio instead (for comparison).
inline constexpr std::string_view AUDIO_LAYER_ENV = "TOLKARIS_AUDIO_LAYER";

// "pulse" or "portaudio": the layer shared_audio_layer() makes in this process's environment.
[[nodiscard]] std::string_view shared_audio_layer_kind();

// The process's audio layer, made on first use and kept for the life of the process. Set the audio
// environment (PULSE_SERVER, ...) before the first call.
AudioLayer& shared_audio_layer();

}  // namespace tolkaris::engine
