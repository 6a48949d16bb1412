#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/child_process.h"

namespace tolkaris::testing {

// The real tolkaris-api-brain program on a free loopback port, with the given extra environment.
class BackendProcess {
 public:
  // `program`: another build of the program (a benchmark's side-by-side run); empty for this build's.
  explicit BackendProcess(std::map<std::string, std::string> env = {}, std::filesystem::path cwd = {},
                          std::filesystem::path program = {});
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *process_; }
  // Waits until GET /api/health answers; false on time-out or exit.
  bool wait_healthy(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // A request with the Host header the backend accepts.
  [[nodiscard]] std::string request(const std::string& method, const std::string& path,
                                    const std::string& extra_headers = "", const std::string& body = "") const;

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tolkaris::testing
