/*
 * Gathers the route groups into one call; the handlers keep references to the AppContext passed
 * here, so it must outlive the server's use of them.
 */
#include "api/routes/routes.h"

#include "api/routes/account_routes.h"
#include "api/routes/external_auth_routes.h"
#include "api/routes/session_routes.h"
#include "api/routes/settings_routes.h"

namespace tolkaris::api {

void register_all_routes(ApiServer& server, AppContext& ctx) {
  register_frame_routes(server, ctx);
  register_settings_routes(server, ctx);
  register_account_routes(server, ctx);
  register_external_auth_routes(server, ctx);
  register_session_routes(server, ctx);
}

}  // namespace tolkaris::api
