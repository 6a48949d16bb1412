#pragma once

#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace tolkaris::engine {

// The process's trust store: the CA bundle file every outbound TLS connection verifies against.
// Set once at start-up by the API server (from the shipped bundle or SSL_CERT_FILE); empty means
// the system's default roots.
void set_trust_bundle(std::string path);
std::string trust_bundle();

// A fresh TLS client context: peer verification on, roots from the trust bundle. Host-name
// verification and SNI are set per connection by the caller, which knows the host.
boost::asio::ssl::context ssl_context();

}  // namespace tolkaris::engine
