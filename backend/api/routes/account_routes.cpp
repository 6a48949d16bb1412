/*
 * Registers the routes for app state, user status, personal voice and account changes. The GET
 * routes build their answers from the state and status payloads, and most POST routes relay to the
 * hosted service through the shared proxy. The voice upload differs: its multipart body is
 * gathered by a sink while it arrives, then sent on as a request built here. Each handler works
 * with the caller's bearer token and asks the context for the endpoint or state sources anew on
 * every request.
 */
#include "api/routes/account_routes.h"

#include <chrono>
#include <memory>
#include <optional>

#include "api/hosted/hosted_proxy.h"
#include "api/routes/voice_upload_form.h"
#include "api/state/account_status.h"
#include "api/state/app_state.h"
#include "engine/net/hosted_headers.h"
#include "engine/support/json_depth.h"

namespace tolkaris::api {
namespace {

constexpr const char* kVoiceUnavailable = "Personal voice service is temporarily unavailable";
constexpr const char* kUnreadableUpload = "The voice sample upload could not be read";

// Runs once the upload has been read, and answers exactly once on every path. The order matters: a
// signed-out caller gets 401 before the form is looked at, and a form that cannot be taken gets
// 400 before anything is sent.
void create_custom_voice(AppContext& ctx, HttpResponse& res, VoiceFormSink& upload, bool body_whole,
                         const RequestContext& rc) {
  if (!rc.has_token()) {
    json_response(res, Json{{"ok", false}, {"error", "Sign in to manage personal voice"}}, 401);
    return;
  }
  const std::optional<VoiceForm> read = upload.take(body_whole);
  if (!read) {
    json_response(res, Json{{"ok", false}, {"error", kUnreadableUpload}}, 400);
    return;
  }
  const VoiceForm& form = *read;

  net::HttpRequest request;
  request.method = "POST";
  const HostedEndpoint hosted = ctx.hosted();
  request.url = net::join_url(hosted.base_url, "/api/custom-voice");
  request.headers = net::hosted_headers(hosted.app_version, rc.bearer_token);
  // Shorter than the deadline below, which bounds the whole call, so an upload that keeps moving
  // may run past 90 seconds but not past 180.
  request.timeout = std::chrono::seconds(90);
  // The upload itself may take a while on a slow link; the whole call still ends.
  request.deadline = std::chrono::seconds(180);
  attach_voice_form(request, form);

  net::HttpResponse response;
  try {
    response = hosted.client->perform(request);
  } catch (...) {
    json_response(res, Json{{"ok", false}, {"error", kVoiceUnavailable}}, 502);
    return;
  }
  // A success without content passes on as it came.
  if (response.status == 204) {
    json_response(res, Json{{"ok", true}}, 204);
    return;
  }
  Json answer = engine::json_depth_within(response.body) ? Json::parse(response.body, nullptr, false)
                                                         : Json(Json::value_t::discarded);
  // Unlike hosted_request, an unreadable answer becomes 502 whatever status came with it: a 200
  // with broken JSON is reported as a failure. Any JSON that parses, object or not, is passed on
  // with the service's status.
  if (answer.is_discarded()) {
    json_response(res, Json{{"ok", false}, {"error", kVoiceUnavailable}}, 502);
    return;
  }
  json_response(res, answer, static_cast<int>(response.status));
}

}  // namespace

void register_account_routes(ApiServer& server, AppContext& ctx) {
  using Req = HttpRequest;
  using Res = HttpResponse;
  // The handlers keep a reference to ctx, not a copy, so the context must outlive the server's use
  // of them.
  server.get("/api/app-state", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    json_response(res, get_app_state_payload(ctx.app_state_sources(), query_flag(req, "fresh"), rc.bearer_token));
  });

  server.get("/api/user/status", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    json_response(res, sanitize_user_status_for_desktop(
                           get_user_status_payload(ctx.hosted(), query_flag(req, "fresh"), rc.bearer_token)));
  });

  // Answers the voice value bare, while the next route wraps it under "customVoice" beside "ok".
  // Both pass false where /api/user/status passes its "fresh" flag, so a query cannot change that
  // here.
  server.get("/api/custom-voice/status", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    json_response(res, get_custom_voice_from_status(get_user_status_payload(ctx.hosted(), false, rc.bearer_token)));
  });

  server.get("/api/custom-voice", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    json_response(res, Json{{"ok", true},
                            {"customVoice", get_custom_voice_from_status(
                                                get_user_status_payload(ctx.hosted(), false, rc.bearer_token))}});
  });

  StreamedRoute voice_upload;
  // The sink is made before the body is read, so it learns at once whether the caller has a token;
  // the 401 itself is given in finish.
  voice_upload.open = [](const Req& req, const RequestContext& rc) -> std::unique_ptr<BodySink> {
    return std::make_unique<VoiceFormSink>(req, rc.has_token());
  };
  voice_upload.finish = [&ctx](const Req&, Res& res, BodySink& sink, bool body_whole, const RequestContext& rc) {
    // The cast relies on open above, which makes nothing but a VoiceFormSink for this route;
    // changing the sink type there means changing it here.
    create_custom_voice(ctx, res, static_cast<VoiceFormSink&>(sink), body_whole, rc);
  };
  server.post_streamed("/api/custom-voice", std::move(voice_upload));

  server.post("/api/custom-voice/enable", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    proxy_post(ctx.hosted(), req, res, rc, "/api/custom-voice/enable", 30);
  });

  server.post("/api/custom-voice/delete", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    // The local request's body is not forwarded: call.body stays unset, so the POST goes out with
    // no JSON and no Content-Type.
    HostedCall call;
    call.timeout_s = 30;
    HostedResult result = hosted_request(ctx.hosted(), "/api/custom-voice/delete", rc.bearer_token, std::move(call));
    if (result.status >= 200 && result.status < 300) {
      // The true stands where /api/app-state passes its "fresh" flag, so the state is asked for as
      // ?fresh=1 would, after the deletion has succeeded.
      Json state = get_app_state_payload(ctx.app_state_sources(), true, rc.bearer_token);
      // Copied before the next line moves state away; the other way round, the key would be looked
      // up in a moved-from value.
      result.body["customVoice"] = state["customVoice"];
      result.body["state"] = std::move(state);
      // The answer now carries the refreshed state, which a 204 could not.
      if (result.status == 204) result.status = 200;
    }
    json_response(res, result.body, result.status);
  });

  server.post("/api/account/delete", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    proxy_post(ctx.hosted(), req, res, rc, "/api/account/delete", 60);
  });

  server.post("/api/account/change-password", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    proxy_post(ctx.hosted(), req, res, rc, "/api/account/change-password", 60);
  });
}

}  // namespace tolkaris::api
