/*
 * Maps SessionMode to its service name and back; a name produced by to_string converts back to the
 * mode it came from.
 */
#include "engine/support/session_mode.h"

namespace tolkaris::engine {

std::string_view to_string(SessionMode mode) {
  switch (mode) {
    case SessionMode::broadcast:
      return "broadcast";
    case SessionMode::listen:
      break;
  }
  return "listen";
}

SessionMode session_mode_from_string(std::string_view name) {
  return name == "broadcast" ? SessionMode::broadcast : SessionMode::listen;
}

}  // namespace tolkaris::engine
