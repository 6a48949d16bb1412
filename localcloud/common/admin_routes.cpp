#include "common/admin_routes.h"

#include "common/http_helpers.h"

namespace localcloud {

void register_admin_routes(httplib::Server& server, CloudState& state) {
  server.Get("/__admin/health", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, {{"ok", true}});
  });
  // POST /__admin/faults/<endpoint> {"delayMs":..,"status":..,"body":"not_json",..,"count":..}
  server.Post(R"(/__admin/faults/([\w.\-]+))", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // Parsing without exceptions turns broken JSON into a discarded value, which is no object, so
    // bad text and a plain array both get the 400.
    if (!body.is_object()) return json_reply(res, {{"ok", false}, {"error", "JSON object expected"}}, 400);
    try {
      state.faults().set(req.matches[1], fault_from_json(body));
    } catch (const std::exception& e) {
      return json_reply(res, {{"ok", false}, {"error", e.what()}}, 400);
    }
    json_reply(res, {{"ok", true}});
  });
  server.Delete(R"(/__admin/faults/([\w.\-]+))", [&state](const httplib::Request& req, httplib::Response& res) {
    state.faults().clear(req.matches[1]);
    json_reply(res, {{"ok", true}});
  });
  server.Delete("/__admin/faults", [&state](const httplib::Request&, httplib::Response& res) {
    state.faults().clear_all();
    json_reply(res, {{"ok", true}});
  });
  // PATCH /__admin/users/<email> {"statusVerified":false,"statusError":true,"voiceStatus":"none","voiceEnabled":..}
  server.Patch(R"(/__admin/users/([^/]+))", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // This is a copy of the user, good only for finding the id; the change itself has to go
    // through update_user().
    const auto user = state.user_by_email(req.matches[1]);
    if (!body.is_object() || !user) return json_reply(res, {{"ok", false}, {"error", "unknown user"}}, 404);
    state.update_user(user->id, [&](CloudUser& u) {
      // A key missing from the body keeps the present value, so a request can change one field
      // alone.
      u.status_verified = body.value("statusVerified", u.status_verified);
      u.status_error = body.value("statusError", u.status_error);
      u.voice_status = body.value("voiceStatus", u.voice_status);
      u.voice_enabled = body.value("voiceEnabled", u.voice_enabled);
    });
    json_reply(res, {{"ok", true}});
  });
}

}  // namespace localcloud
