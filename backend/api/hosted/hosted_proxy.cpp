/*
 * Carries a local call to the hosted service as one HTTP request and brings back a JSON body and
 * status that a route can answer unchanged. hosted_request does the exchange and folds refusals,
 * transport failures and unusable answers into that same pair. proxy_post relays the pair to the
 * local caller, while fetch_speech_recognition_token reduces it to a token string or an exception.
 */
#include "api/hosted/hosted_proxy.h"

#include <chrono>
#include <stdexcept>

#include "engine/net/hosted_headers.h"
#include "engine/support/json_depth.h"
#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

std::chrono::milliseconds to_timeout(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

HostedResult hosted_request(const HostedEndpoint& hosted, const std::string& path, const std::string& token,
                            HostedCall call) {
  // A token that would split the outbound Authorization field is refused like a missing one.
  if ((call.require_token && token.empty()) || !token_is_sendable(token)) {
    return {Json{{"ok", false}, {"error", "Sign in to continue."}, {"code", "auth_required"}}, 401};
  }
  net::HttpRequest request;
  request.method = engine::ascii_upper(call.method) == "GET" ? "GET" : "POST";
  request.url = net::join_url(hosted.base_url, path);
  request.headers = net::hosted_headers(hosted.app_version, token);
  request.timeout = to_timeout(call.timeout_s);
  // The call's time-out bounds the whole call too, so a service that trickles bytes cannot hold it.
  request.deadline = request.timeout;
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = call.body->dump();
  }

  net::HttpResponse response;
  try {
    response = hosted.client->perform(request);
  } catch (...) {
    return {Json{{"ok", false}, {"error", HOSTED_UNAVAILABLE}}, 502};
  }
  const int status = static_cast<int>(response.status);
  // A success with nothing to say; the status passes on, and answers with it carry no body.
  if (status == 204) return {Json{{"ok", true}}, status};
  // The depth is checked on the raw text, before the parser runs. Parsing with exceptions off
  // yields a discarded value for invalid JSON, so a body nested too deep and a malformed one take
  // the same path below.
  Json body = engine::json_depth_within(response.body) ? Json::parse(response.body, nullptr, false)
                                                       : Json(Json::value_t::discarded);
  // The service's own status is kept: an HTML page sent with 503 becomes the unavailable error,
  // still with 503.
  if (body.is_discarded()) return {Json{{"ok", false}, {"error", HOSTED_UNAVAILABLE}}, status};
  if (!body.is_object()) return {Json{{"ok", false}, {"error", "Invalid Tolkaris service response."}}, status};
  return {std::move(body), status};
}

std::string fetch_speech_recognition_token(const HostedEndpoint& hosted, int ttl_seconds, const std::string& token) {
  static constexpr const char* kUnavailable = "Speech recognition token is unavailable";
  HostedCall call;
  call.body = Json{{"ttl_seconds", ttl_seconds}};
  call.timeout_s = 15;
  call.require_token = false;
  const HostedResult result = hosted_request(hosted, "/api/ai/deepgram-token", token, std::move(call));
  const auto text_of = [&](const char* key) -> std::string {
    const auto it = result.body.find(key);
    return it != result.body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto ok = result.body.find("ok");
  // The status alone does not decide: a 200 whose "ok" is missing, or is anything but the JSON
  // boolean true, ends here too.
  if (result.status >= 400 || ok == result.body.end() || *ok != true) {
    const std::string error = text_of("error");
    throw std::runtime_error(error.empty() ? kUnavailable : error);
  }
  // Either key spelling is accepted, accessToken first. A 204 arrives as {"ok": true} with neither
  // key, so it passes the check above and throws here.
  std::string access = text_of("accessToken");
  if (access.empty()) access = text_of("access_token");
  if (access.empty()) throw std::runtime_error(kUnavailable);
  return access;
}

void proxy_post(const HostedEndpoint& hosted, const HttpRequest& req, HttpResponse& res, const RequestContext& rc,
                const std::string& path, double timeout_s) {
  HostedCall call;
  call.body = request_json_object(req);
  call.timeout_s = timeout_s;
  // require_token keeps its default of true, so a signed-out request is answered 401 without
  // reaching the service.
  const HostedResult result = hosted_request(hosted, path, rc.bearer_token, std::move(call));
  json_response(res, result.body, result.status);
}

}  // namespace tolkaris::api
