#pragma once

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"

namespace tolkaris::api {

// POST /api/auth/external-callback (allowed browser origins only) and
// GET /api/auth/external-session.
void register_external_auth_routes(ApiServer& server, AppContext& ctx);

}  // namespace tolkaris::api
