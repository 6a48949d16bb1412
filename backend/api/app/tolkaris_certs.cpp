/*
 * Looks for a CA bundle near the executable, offers its path through the environment, and then
 * hands the engine's TLS code whatever SSL_CERT_FILE holds.
 */
#include "api/app/tolkaris_certs.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/support/tls.h"

namespace tolkaris::api {
namespace {

std::filesystem::path program_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link can't be read the path is empty, and the search then accepts no candidate.
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::optional<std::string> configure_ssl_certificates() {
  namespace fs = std::filesystem;
  std::optional<std::string> found;
  const fs::path dir = program_dir();
  // Order matters: a bundle directly beside the program wins over one in certs.
  for (const fs::path& candidate : {dir / "tolkaris-ca-bundle.pem", dir / "certs" / "tolkaris-ca-bundle.pem"}) {
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(candidate, ec)) {
      found = candidate.string();
      break;
    }
  }
  if (found) {
    ::setenv("SSL_CERT_FILE", found->c_str(), 0);
    ::setenv("CURL_CA_BUNDLE", found->c_str(), 0);
  }
  // Outbound TLS trusts what SSL_CERT_FILE names: the shipped bundle, or the one the environment chose.
  const char* trusted = std::getenv("SSL_CERT_FILE");
  engine::set_trust_bundle(trusted ? trusted : "");
  return found;
}

}  // namespace tolkaris::api
