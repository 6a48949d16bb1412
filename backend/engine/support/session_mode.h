#pragma once

#include <string_view>

namespace tolkaris::engine {

// What a session's speech is for: the user hears it (listen), or it goes out through the virtual
// microphone to another program (broadcast).
enum class SessionMode { listen, broadcast };

// The mode as the hosted service names it in its requests: "listen" or "broadcast".
[[nodiscard]] std::string_view to_string(SessionMode mode);
// The mode that a hosted-service name stands for: broadcast for "broadcast", listen for anything else.
[[nodiscard]] SessionMode session_mode_from_string(std::string_view name);

}  // namespace tolkaris::engine
