/*
 * Registers each route group on one server with the same shared context; it has to run before the
 * server starts to listen.
 */
#include "api/routes.h"

#include "api/account_routes.h"
#include "api/external_auth.h"
#include "api/session_routes.h"
#include "api/settings_routes.h"

namespace tolkaris::api {

void register_all_routes(ApiServer& server, AppContext& ctx) {
  register_frame_routes(server, ctx);
  register_settings_routes(server, ctx);
  register_account_routes(server, ctx);
  register_external_auth_routes(server, ctx);
  register_session_routes(server, ctx);
}

}  // namespace tolkaris::api
