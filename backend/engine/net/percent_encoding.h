#pragma once

#include <string>
#include <string_view>

namespace tolkaris::net {

// Every byte but the unreserved characters (letters, digits, "-", "_", ".", "~") as "%XX" with
// upper-case hex digits. With `space_as_plus` a blank becomes "+" (form and query values).
[[nodiscard]] std::string percent_encode(std::string_view text, bool space_as_plus = false);

}  // namespace tolkaris::net
