#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"

namespace localcloud {

// The languages a desktop may choose: {"ok": true, "sourceLanguages": [...], "languages": [...]},
// each option {"value", "label"}. Sources are what recognition hears (English, or auto-detection,
// which hears English); targets are the languages an installed translation pair reaches from
// English. Open to signed-out clients; the fault key "desktop.languages" applies.
nlohmann::json desktop_languages(CloudState& state);

// GET /api/desktop/languages.
void register_language_routes(httplib::Server& server, CloudState& state);

}  // namespace localcloud
