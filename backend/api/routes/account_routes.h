#pragma once

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"

namespace tolkaris::api {

// GET /api/app-state, GET /api/user/status, the personal voice routes and the account routes.
void register_account_routes(ApiServer& server, AppContext& ctx);

}  // namespace tolkaris::api
