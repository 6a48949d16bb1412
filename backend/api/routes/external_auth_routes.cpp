/*
 * Passes sign-in tokens from a browser page to the desktop interface through the slot
 * ctx.external_auth. The callback route checks the request's origin, validates the two tokens and
 * stores them; the session route takes the record out and answers with it. The two requests share
 * nothing but that slot, and a session request that finds no record still gets ok true with a null
 * result.
 */
#include "api/routes/external_auth_routes.h"

#include <algorithm>

#include "api/state/external_auth_slot.h"
#include "api/state/settings_state.h"
#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

std::string trimmed_text(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return std::string(engine::trim_ascii_space(it->get_ref<const std::string&>()));
}

std::string text_or_empty(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void register_external_auth_routes(ApiServer& server, AppContext& ctx) {
  server.post("/api/auth/external-callback",
              [&ctx, &server](const HttpRequest& req, HttpResponse& res, const RequestContext&) {
    const auto& origins = server.options().allowed_origins;
    const std::string origin = req.header("Origin");
    // The origin must equal a configured entry exactly. The test runs before the body is parsed,
    // so a refused request stores nothing.
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      json_response(res, Json{{"ok", false}, {"error", "Forbidden"}}, 403);
      return;
    }
    const Json body = request_json_object(req);
    std::string access_token = trimmed_text(body, "access_token");
    std::string refresh_token = trimmed_text(body, "refresh_token");
    // Tokens are trimmed first, so one made of blanks alone counts as missing, as does a value
    // that is not a string.
    if (access_token.empty() || refresh_token.empty()) {
      json_response(res, Json{{"ok", false}, {"error", "Missing auth tokens"}}, 400);
      return;
    }
    // A body with "flow" set to "recovery" and an empty or absent "type" stores "recovery"; with
    // neither field the type is "signin".
    std::string type = text_or_empty(body, "type");
    if (type.empty()) type = text_or_empty(body, "flow");
    if (type.empty()) type = "signin";
    ctx.external_auth->store(std::move(access_token), std::move(refresh_token), std::move(type));
    json_response(res, Json{{"ok", true}});
  });

  server.get("/api/auth/external-session", [&ctx](const HttpRequest&, HttpResponse& res, const RequestContext&) {
    const auto record = ctx.external_auth->take();
    if (!record) {
      json_response(res, Json{{"ok", true}, {"result", nullptr}});
      return;
    }
    json_response(res, Json{{"ok", true},
                            {"result",
                             {{"access_token", record->access_token},
                              {"refresh_token", record->refresh_token},
                              {"type", record->type.empty() ? "signin" : record->type}}}});
  });
}

}  // namespace tolkaris::api
