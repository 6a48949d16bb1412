#pragma once

#include "api/context/app_context.h"
#include "api/frame/http_frame.h"

namespace tolkaris::api {

// PATCH /api/settings, GET /api/settings/options, GET and PATCH /api/audio/devices,
// GET /api/onboarding/status.
void register_settings_routes(ApiServer& server, AppContext& ctx);

}  // namespace tolkaris::api
