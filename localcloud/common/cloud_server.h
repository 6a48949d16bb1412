#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cloud_state.h"
#include "common/test_pki.h"

namespace httplib {
class Server;
}

namespace localcloud {

struct CloudServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                   // 0 picks a free port
  std::filesystem::path pki_dir;  // where the test CA and server certificate live
};

// The HTTPS stand-in of the hosted service and the identity service: one TLS listener, routes
// registered by each stand-in module. Runs on its own threads from start() until stop().
// Thread safety: start() and stop() from the owner; stop() is idempotent.
class CloudServer {
 public:
  using RouteModule = std::function<void(httplib::Server&, CloudState&)>;

  CloudServer(CloudState& state, CloudServerOptions options);
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  void add_module(RouteModule module);
  void start();  // binds and serves; throws when the address cannot be bound
  void stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const;  // https://127.0.0.1:PORT
  [[nodiscard]] const TestPki& pki() const { return pki_; }

 private:
  CloudState& state_;
  CloudServerOptions options_;
  TestPki pki_;
  std::unique_ptr<httplib::Server> server_;
  std::vector<RouteModule> modules_;
  std::thread thread_;
  int port_ = 0;
};

// Registers every stand-in module (hosted service, identity service, admin routes).
void add_default_modules(CloudServer& server);

}  // namespace localcloud
