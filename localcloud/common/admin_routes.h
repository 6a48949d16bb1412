#pragma once

#include <httplib.h>

#include "common/cloud_state.h"

namespace localcloud {

// Test controls under /__admin: set and clear faults, change a user's account knobs, health.
void register_admin_routes(httplib::Server& server, CloudState& state);

}  // namespace localcloud
