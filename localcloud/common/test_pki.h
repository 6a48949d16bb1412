#pragma once

#include <filesystem>
#include <string>

namespace localcloud {

// A throw-away certificate authority and one server certificate it signs, for the stand-ins'
// TLS endpoints. The server certificate names 127.0.0.1, ::1 and localhost.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;      // PEM; what clients trust
  std::filesystem::path server_cert;  // PEM chain: server certificate, then the CA
  std::filesystem::path server_key;   // PEM, unencrypted

  // Reuses the files in `dir` when all three exist, otherwise makes new ones there.
  static TestPki ensure(const std::filesystem::path& dir);
};

}  // namespace localcloud
