#pragma once

#include <string>
#include <string_view>

namespace tolkaris::shell {

// Where the updater asks for releases, and for which platform.
struct UpdateTarget {
  std::string target;           // operating system name, "linux" here
  std::string arch;             // "x86_64", "x86", "arm" or "aarch64"
  std::string current_version;  // the running version
};

// The release path under the hosted service's origin.
inline constexpr const char* kUpdateEndpointPath = "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";

// The operating system and processor architecture this program was built for.
UpdateTarget build_update_target(std::string current_version);

// Fills the {{target}}, {{arch}} and {{current_version}} placeholders of `endpoint`, in plain or
// percent-encoded form ("%7B%7Btarget%7D%7D"), with the percent-encoded values.
std::string fill_update_endpoint(std::string_view endpoint, const UpdateTarget& target);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace tolkaris::shell
