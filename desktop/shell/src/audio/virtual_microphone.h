#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace tolkaris::shell {

// The virtual microphone as meeting apps see it: a playback device Broadcast plays into, and a
// recording device of the same name fed by it.
inline constexpr const char* kVirtualMicrophoneDescription = "Tolkaris Virtual Microphone";
inline constexpr const char* kVirtualMicrophoneSink = "tolkaris_virtual_microphone";
inline constexpr const char* kVirtualMicrophoneSource = "tolkaris_virtual_microphone_input";

// Makes the virtual microphone on this system. The platform seam of the setup card's install
// action: the public method forwards to the *_impl hook, one implementation per platform.
// Thread safety: each call opens its own connection; callable from any thread.
class VirtualMicrophoneMaker {
 public:
  virtual ~VirtualMicrophoneMaker() = default;

  // Makes whatever part of the virtual microphone is missing and leaves what exists alone, so a
  // second call changes nothing. On success, the text shown to the user.
  Result<std::string> make() { return make_impl(); }

 private:
  virtual Result<std::string> make_impl() = 0;
};

// Linux: asks the desktop's sound server (PulseAudio, or PipeWire through its PulseAudio
// protocol) to load a null sink and a source remapped from its monitor. Nothing is written to
// the user's files, so the devices last until the sound server restarts; the setup card then
// finds the virtual microphone missing and offers to make it again.
std::unique_ptr<VirtualMicrophoneMaker> create_sound_server_virtual_microphone();

}  // namespace tolkaris::shell
