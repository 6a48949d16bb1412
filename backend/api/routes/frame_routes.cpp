#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/routes/routes.h"

namespace tolkaris::api {
namespace {

// How long an ending process waits for a stopped session to close its hosted session.
constexpr std::chrono::seconds kCloseOutAtExit{5};

}  // namespace

void register_frame_routes(ApiServer& server, AppContext& ctx) {
  server.get_polling("/api/health", [&ctx](const httplib::Request&, httplib::Response& res, const RequestContext&) {
    json_response(res, Json{{"ok", true}, {"runtime", "brain"}, {"version", ctx.config.app_version}});
  });

  server.post("/api/shutdown", [&ctx](const httplib::Request& req, httplib::Response& res, const RequestContext&) {
    if (!is_local_request(req)) {
      json_response(res, Json{{"ok", false}, {"error", "Forbidden"}}, 403);
      return;
    }
    ctx.sessions.stop_active_session();
    // The reply goes out first; the process ends 0.2 s later without running exit handlers, once
    // nothing that must finish is still running (a session closing out its hosted session gets a
    // bounded while).
    std::thread([&ctx, before_exit = ctx.before_exit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (void)ctx.sessions.wait_for_stopped_runners(kCloseOutAtExit);
      if (before_exit) before_exit();
      std::_Exit(0);
    }).detach();
    json_response(res, Json{{"ok", true}});
  });
}

}  // namespace tolkaris::api
