#include "hosted/language_routes.h"

#include "common/http_helpers.h"
#include "hosted/hosted_engines.h"
#include "hosted/translation_engine.h"

namespace localcloud {

using nlohmann::json;

json desktop_languages(CloudState& state) {
  // Without an engine of its own the instance still lists what this machine has installed.
  auto engine = hosted_engines(state).translation;
  if (!engine) engine = std::make_shared<TranslationEngine>();
  json targets = json::array();
  for (const auto& code : engine->targets_of("English")) {
    targets.push_back({{"value", language_short_code(code)}, {"label", language_label(code)}});
  }
  return {
      {"ok", true},
      // "Auto-detect" is the value the interface stores for detection.
      {"sourceLanguages",
       json::array({{{"value", "Auto-detect"}, {"label", "Auto-detect"}}, {{"value", "en"}, {"label", "English"}}})},
      {"languages", std::move(targets)},
  };
}

void register_language_routes(httplib::Server& server, CloudState& state) {
  server.Get("/api/desktop/languages", [&state](const httplib::Request&, httplib::Response& res) {
    int forced = 0;
    if (apply_fault(state, "desktop.languages", res, forced)) return;
    json_reply(res, desktop_languages(state), forced != 0 ? forced : 200);
  });
}

}  // namespace localcloud
