#include "common/cloud_server.h"

#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "common/admin_routes.h"
#include "common/http_helpers.h"

namespace localcloud {

CloudServer::CloudServer(CloudState& state, CloudServerOptions options)
    : state_(state), options_(std::move(options)), pki_(TestPki::ensure(options_.pki_dir)) {}

CloudServer::~CloudServer() { stop(); }

void CloudServer::add_module(RouteModule module) { modules_.push_back(std::move(module)); }

void CloudServer::start() {
  state_.set_stopping(false);
  auto server = std::make_unique<httplib::SSLServer>(pki_.server_cert.c_str(), pki_.server_key.c_str());
  if (!server->is_valid()) throw std::runtime_error("localcloud: TLS set-up failed");
  server->set_tcp_nodelay(true);
  // Pooled clients keep their connections, as against a real service; the default closes them every 5 requests.
  server->set_keep_alive_max_count(100000);
  // A session's pauses between sentences last longer than the default 5 s of idle keep-alive.
  server->set_keep_alive_timeout(60);
  // Long-lived streams (speech, stalls) must not starve other requests of a worker thread.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_read_timeout(30, 0);
  server->set_write_timeout(30, 0);
  for (auto& module : modules_) module(*server, state_);
  if (options_.port == 0) {
    port_ = server->bind_to_any_port(options_.host);
  } else {
    port_ = server->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0)
    throw std::runtime_error("localcloud: cannot bind " + options_.host + ":" + std::to_string(options_.port));
  server_ = std::move(server);
  thread_ = std::thread([srv = server_.get()] { srv->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CloudServer::stop() {
  state_.set_stopping(true);
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string CloudServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace localcloud
