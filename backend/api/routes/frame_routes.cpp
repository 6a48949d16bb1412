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
  server.get_polling("/api/health", [&ctx](const HttpRequest&, HttpResponse& res, const RequestContext&) {
    json_response(res, Json{{"ok", true}, {"runtime", "brain"}, {"version", ctx.config.app_version}});
  });

  server.post("/api/shutdown", [&ctx](const HttpRequest& req, HttpResponse& res, const RequestContext&) {
    if (!is_local_request(req)) {
      json_response(res, Json{{"ok", false}, {"error", "Forbidden"}}, 403);
      return;
    }
    ctx.sessions.stop_active_session();
    json_response(res, Json{{"ok", true}});
    // Once the reply is out, the process ends 0.2 s later without running exit handlers, when
    // nothing that must finish is still running (a session closing out its hosted session gets a
    // bounded while).
    res.after_sent = [&ctx, before_exit = ctx.before_exit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (void)ctx.sessions.wait_for_stopped_runners(kCloseOutAtExit);
      if (before_exit) before_exit();
      std::_Exit(0);
    };
  });
}

}  // namespace tolkaris::api
