#include "api/routes.h"

namespace tolkaris::api {

void register_all_routes(ApiServer& server, AppContext& ctx) {
  register_frame_routes(server, ctx);
}

}  // namespace tolkaris::api
