#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/frame/http_frame.h"
#include "engine/net/http_client.h"

namespace tolkaris::api {

// The answer of one hosted call: a JSON body and an HTTP status. Routes answer it as it is.
struct HostedResult {
  Json body;
  int status = 0;
};

struct HostedCall {
  std::string method = "POST";  // "GET" (any case) is sent as GET, anything else as POST
  std::optional<Json> body;     // sent as application/json when present
  double timeout_s = 60;        // bounds the connection, each wait for data and the whole call
  // An empty token means a signed-out request: answered 401 here, nothing sent. When false, the
  // call goes out anyway, without Authorization (a caller that holds its own token).
  bool require_token = true;
};

// What a hosted call needs: the configured address and version and the shared client. A value, so
// a session thread can keep it beyond the request that started the session.
struct HostedEndpoint {
  std::string base_url;     // HOSTED_API_URL
  std::string app_version;  // TOLKARIS_APP_VERSION
  std::shared_ptr<net::HttpClient> client;
  bool brain_connections_reused = true;  // TOLKARIS_BRAIN_CONNECTIONS
};

inline constexpr const char* HOSTED_UNAVAILABLE = "Tolkaris service is temporarily unavailable.";

// One call to the hosted service through the shared client. Never throws: failures become the
// result pairs (502 without an answer, the answer's status with a body that is not an object); a
// 204 answer is ({"ok": true}, 204). A token holding a control character is answered 401 as a
// missing one is, and nothing is sent.
// `token` is the bearer token to send (the request's, or the caller's own).
HostedResult hosted_request(const HostedEndpoint& hosted, const std::string& path, const std::string& token,
                            HostedCall call = {});

// The access token of the streaming recognition service, valid for `ttl_seconds`. Throws
// std::runtime_error with the hosted error text, or "Speech recognition token is unavailable".
// The token is sent as it is, even when empty.
std::string fetch_speech_recognition_token(const HostedEndpoint& hosted, int ttl_seconds, const std::string& token);

// Forwards the request's JSON body (or {}) to `path` and answers the result pair.
void proxy_post(const HostedEndpoint& hosted, const HttpRequest& req, HttpResponse& res, const RequestContext& rc,
                const std::string& path, double timeout_s = 60);

}  // namespace tolkaris::api
