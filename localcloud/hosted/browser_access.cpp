/*
 * Lets a page loaded from another origin call two groups of API paths. Preflight requests get
 * their own route, and a post-routing hook adds the origin header to the other answers on those
 * paths; both go through one helper that echoes the request's Origin.
 */
#include "hosted/browser_access.h"

#include <string>

namespace localcloud {
namespace {

bool page_reachable(const std::string& path) {
  return path.starts_with("/api/account/") || path.starts_with("/api/desktop/");
}

void allow_page_origin(const httplib::Request& req, httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty()) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  // The answer depends on the asking origin, so Vary keeps a cache from reusing one origin's
  // answer for another.
  res.set_header("Vary", "Origin");
}

}  // namespace

void register_browser_access(httplib::Server& server, CloudState& /*state*/) {
  server.Options(R"(/api/(account|desktop)/.*)", [](const httplib::Request& req, httplib::Response& res) {
    allow_page_origin(req, res);
    res.set_header("Access-Control-Allow-Headers", "authorization, content-type");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
  });
  // Preflight answers set their own headers above; every other answer on these paths gets the origin.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "OPTIONS" && page_reachable(req.path)) allow_page_origin(req, res);
  });
}

}  // namespace localcloud
