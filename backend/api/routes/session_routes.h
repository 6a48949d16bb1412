#pragma once

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"

namespace tolkaris::api {

// POST /api/session/test/start, POST /api/session/broadcast/start, POST /api/session/stop,
// GET /api/session/status, GET /api/session/live-state, GET /api/session/translation-log.
void register_session_routes(ApiServer& server, AppContext& ctx);

}  // namespace tolkaris::api
