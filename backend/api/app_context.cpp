/*
 * Builds an AppContext from a moved-in configuration and a shared HTTP client that reuses
 * connections, at most 16 per host and 256 in total.
 */
#include "api/app_context.h"

namespace tolkaris::api {

std::unique_ptr<AppContext> create_app_context(ApiConfig config) {
  auto ctx = std::make_unique<AppContext>();
  ctx->config = std::move(config);
  net::HttpClientOptions pool;
  pool.reuse_connections = true;
  pool.max_host_connections = 16;
  pool.max_total_connections = 16 * 16;
  ctx->hosted_session = std::make_shared<net::HttpClient>(pool);
  return ctx;
}

}  // namespace tolkaris::api
