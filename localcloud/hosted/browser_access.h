#pragma once

#include <httplib.h>

#include "common/cloud_state.h"

namespace localcloud {

// The hosted paths the page calls straight from the window (account changes under /api/account/,
// the update policy under /api/desktop/) answer the browser's preflight and carry the CORS headers
// the page needs, echoing the page's origin. Other hosted paths are reached only by the backend.
void register_browser_access(httplib::Server& server, CloudState& state);

}  // namespace localcloud
