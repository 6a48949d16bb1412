#pragma once

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"

namespace tolkaris::api {

// GET /api/health and POST /api/shutdown.
void register_frame_routes(ApiServer& server, AppContext& ctx);

// Every route of the local API.
void register_all_routes(ApiServer& server, AppContext& ctx);

}  // namespace tolkaris::api
