/*
 * Holds one process-wide CA bundle path behind a mutex and builds client contexts from it. Each
 * context reads the path anew, so a change reaches only contexts built later.
 */
#include "engine/support/tls.h"

#include <mutex>

namespace tolkaris::engine {
namespace {

std::mutex& bundle_mutex() {
  static std::mutex m;
  return m;
}

std::string& bundle_path() {
  static std::string path;
  return path;
}

}  // namespace

void set_trust_bundle(std::string path) {
  std::lock_guard lock(bundle_mutex());
  bundle_path() = std::move(path);
}

std::string trust_bundle() {
  std::lock_guard lock(bundle_mutex());
  return bundle_path();
}

boost::asio::ssl::context ssl_context() {
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_peer);
  const std::string bundle = trust_bundle();
  if (bundle.empty()) {
    ctx.set_default_verify_paths();
  } else {
    // This overload throws when the file cannot be loaded.
    ctx.load_verify_file(bundle);
  }
  return ctx;
}

}  // namespace tolkaris::engine
