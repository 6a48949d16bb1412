#pragma once

#include <optional>
#include <string>

namespace tolkaris::api {

// Locates the CA bundle shipped beside the program and makes it the process trust store:
// SSL_CERT_FILE and CURL_CA_BUNDLE are set to it unless already set, and the engine's outbound
// TLS trusts whatever SSL_CERT_FILE names afterwards. Returns the bundle's path when found.
std::optional<std::string> configure_ssl_certificates();

}  // namespace tolkaris::api
