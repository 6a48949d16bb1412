#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/http_frame.h"
#include "api/state/settings_state.h"
#include "engine/audio/audio_layer.h"
#include "engine/support/session_mode.h"

namespace tolkaris::api {

// A Broadcast start's refusal when no virtual cable is there, in the words of the platform.
#if defined(_WIN32)
inline constexpr std::string_view BROADCAST_NEEDS_VIRTUAL_MICROPHONE = "Broadcast requires VB-Cable.";
#else
inline constexpr std::string_view BROADCAST_NEEDS_VIRTUAL_MICROPHONE =
    "Broadcast requires the Tolkaris Virtual Microphone.";
#endif

// The library's device list with its default devices (none when the library reports none).
struct AudioDeviceList {
  std::vector<engine::AudioDeviceInfo> devices;
  std::optional<int> default_input;
  std::optional<int> default_output;
};

// True when the lower-cased name contains one of the virtual cable's name fragments.
bool classify_virtual_audio_name(std::string_view name);

// The listing with no devices (seven keys), for a missing audio library or a failed listing.
Json empty_audio_devices_payload();

// The three device choices of a session: `activeMicrophone`, `listenOutput`, `broadcastOutput`.
Json build_audio_runtime_summary(const Json& microphones, const Json& speakers, std::optional<int> default_input,
                                 std::optional<int> default_output, const TranslationSettings& settings);

// The device listing object (ten keys) built from the library's list and the configured devices.
Json build_audio_devices_payload(const AudioDeviceList& list, const TranslationSettings& settings);

// Lists the machine's audio devices through the audio layer on every call (nothing cached).
// Thread safety: list() may be called from any thread, as the audio layer's queries may.
class AudioDeviceLister {
 public:
  // No layer, or a layer that failed to initialise, stands for a missing audio library.
  explicit AudioDeviceLister(engine::AudioLayer* layer) : layer_(layer) {}

  // The listing object; when listing fails, prints "BRAIN AUDIO DEVICES ERROR: ..." and answers
  // the empty listing.
  [[nodiscard]] Json list(const TranslationSettings& settings) const;

 private:
  engine::AudioLayer* layer_;
};

// A settings copy with the session's devices, or the message that says what is missing.
struct SessionAudioResolution {
  std::optional<TranslationSettings> settings;
  std::string error;
};

// Resolves the microphone and the output for a session's mode from a listing,
// into a copy of `shared`; the shared record itself is not changed. A Broadcast with monitoring on
// also gets the Listen output as its monitor (none when that output is missing or virtual).
SessionAudioResolution resolve_session_audio_settings(engine::SessionMode mode, const Json& listing,
                                                      const TranslationSettings& shared);

}  // namespace tolkaris::api
