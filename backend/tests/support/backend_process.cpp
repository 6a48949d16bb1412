/*
 * Starts the server program as a child process on a port picked beforehand and talks to it over
 * plain HTTP. The constructor fixes the port and passes it through the environment, wait_healthy()
 * polls until the server answers, and request() builds the text that the polling sends.
 */
#include "support/backend_process.h"

#include <thread>

#include "support/raw_http.h"

namespace tolkaris::testing {

BackendProcess::BackendProcess(std::map<std::string, std::string> env, std::filesystem::path cwd,
                               std::filesystem::path program)
    : port_(free_loopback_port()) {
  // emplace does not overwrite, so a value the caller passed for either variable wins over these
  // defaults.
  env.emplace("API_PORT", std::to_string(port_));
  env.emplace("TOLKARIS_PERF_TRACE", "0");
  ChildProcess::Options options;
  options.env = std::move(env);
  options.cwd = cwd.empty() ? std::filesystem::temp_directory_path() : cwd;
  process_ = std::make_unique<ChildProcess>(program.empty() ? std::filesystem::path(TOLKARIS_API_BRAIN_PATH) : program,
                                            std::move(options));
}

bool BackendProcess::wait_healthy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A program that has exited cannot become healthy, so the wait ends early.
    if (!process_->running()) return false;
    const std::string reply =
        raw_http_exchange(port_, request("GET", "/api/health"), "127.0.0.1", std::chrono::milliseconds(500));
    if (raw_status(reply) == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string BackendProcess::request(const std::string& method, const std::string& path,
                                    const std::string& extra_headers, const std::string& body) const {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                  "\r\nConnection: close\r\n" + extra_headers;
  // A POST or PATCH with an empty body still states "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PATCH") {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

}  // namespace tolkaris::testing
