/*
 * Builds the address and the common headers of a hosted call as new strings, keeping no state
 * between calls.
 */
#include "engine/net/hosted_headers.h"

namespace tolkaris::net {

// A base of "host//" with the path "/v1" gives "host/v1".
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

HeaderList hosted_headers(std::string_view app_version, std::string_view bearer_token) {
  HeaderList headers{
      {"X-Tolkaris-Runtime-Mode", "brain"},
      {"X-Tolkaris-Desktop-Version", std::string(app_version)},
  };
  if (!bearer_token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(bearer_token));
  return headers;
}

}  // namespace tolkaris::net
