#pragma once

#include <string>
#include <string_view>

namespace tolkaris::net {

// Every byte but the unreserved characters (letters, digits, "-", "_", ".", "~") as "%XX" with
// upper-case hex digits. With `space_as_plus` a blank becomes "+" (form and query values).
[[nodiscard]] std::string percent_encode(std::string_view text, bool space_as_plus = false);

// "%XX" (either case) as its byte; with `plus_as_space` a "+" becomes a blank (form and query
// values). A "%" not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace tolkaris::net
