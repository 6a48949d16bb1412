#pragma once

#include <string>
#include <string_view>

#include "engine/net/http_client.h"

namespace tolkaris::net {

// `base` without its trailing "/" characters, followed by `path` (which starts with "/").
[[nodiscard]] std::string join_url(std::string_view base, std::string_view path);

// The headers of every call to the hosted service, in this order: the runtime mode, the desktop's
// version and, when the token is not empty, "Authorization: Bearer <token>".
[[nodiscard]] HeaderList hosted_headers(std::string_view app_version, std::string_view bearer_token);

}  // namespace tolkaris::net
