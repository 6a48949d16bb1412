#pragma once

#include <string>

namespace tolkaris::shell {

// The content security policy applied to every page of the window, directives in fixed order.
// The command bridge's scheme is "ipc:" with its loopback fallback origin; local files would be
// served under the asset scheme "asset:" with its fallback origin.
const std::string& content_security_policy();

}  // namespace tolkaris::shell
