#pragma once

#include <string>
#include <string_view>

namespace localcloud {

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Blanks, tabs and line ends trimmed from both ends.
std::string trim_blanks(std::string_view text);

// The token of an "Authorization" value: "bearer " in any case, then the rest trimmed of blanks
// and tabs; "" for any other scheme.
std::string bearer_of(std::string_view authorization);

}  // namespace localcloud
