#include "engine/audio/shared_audio_layer.h"

#include <cstdlib>
#include <string>

#include "engine/audio/portaudio_layer.h"
#if defined(__linux__)
#include "engine/audio/pulse_layer.h"
#endif

namespace tolkaris::engine {

std::string_view shared_audio_layer_kind() {
#if defined(__linux__)
  const char* chosen = std::getenv(std::string(AUDIO_LAYER_ENV).c_str());
  return chosen != nullptr && std::string_view(chosen) == "portaudio" ? "portaudio" : "pulse";
#else
  return "portaudio";
#endif
}

AudioLayer& shared_audio_layer() {
  // Never destroyed: threads of a session may still hold streams while the process exits.
  static AudioLayer* layer = []() -> AudioLayer* {
#if defined(__linux__)
    if (shared_audio_layer_kind() == "pulse") return new PulseLayer();
#endif
    return new PortAudioLayer();
  }();
  return *layer;
}

}  // namespace tolkaris::engine
