/*
 * Reads and changes the translation settings and the audio device choice, and reports onboarding.
 * Both patch routes change ctx.settings and build their replies from the record that change
 * returned, while the device listing is computed from the audio layer and a copy of the settings.
 */
#include "api/routes/settings_routes.h"

#include "api/state/app_state.h"
#include "api/state/audio_devices.h"
#include "api/state/language_options.h"
#include "api/state/settings_state.h"

namespace tolkaris::api {

void register_settings_routes(ApiServer& server, AppContext& ctx) {
  server.patch("/api/settings", [&ctx](const HttpRequest& req, HttpResponse& res, const RequestContext&) {
    const Json body = request_json_object(req);
    // A patch with a checked value that does not hold stores nothing, so the interface can undo it.
    if (const auto refusal = check_settings_patch(body)) {
      return json_response(res, Json{{"ok", false}, {"error", *refusal}}, 400);
    }
    const TranslationSettings record = ctx.settings->apply(body);
    Json answer{{"ok", true}};
    // The settings are merged in beside "ok" instead of being nested, so a setting called "ok"
    // would overwrite the flag.
    answer.update(record.to_json());
    json_response(res, answer);
  });

  server.get("/api/settings/options", [&ctx](const HttpRequest&, HttpResponse& res, const RequestContext&) {
    json_response(res, current_language_options(ctx.languages.get()));
  });

  // Devices are listed afresh at every call, so `fresh` changes nothing.
  server.get("/api/audio/devices", [&ctx](const HttpRequest&, HttpResponse& res, const RequestContext&) {
    json_response(res, AudioDeviceLister(ctx.audio).list(ctx.settings->copy()));
  });

  server.patch("/api/audio/devices", [&ctx](const HttpRequest& req, HttpResponse& res, const RequestContext&) {
    // The same returned record feeds both the listing and "settings", so the two parts of the
    // reply agree even if another request changes the settings in between.
    const TranslationSettings record = ctx.settings->choose_devices(request_json_object(req));
    json_response(res, Json{{"ok", true},
                            {"audioDevices", AudioDeviceLister(ctx.audio).list(record)},
                            {"settings", record.to_json()}});
  });

  server.get("/api/onboarding/status", [&ctx](const HttpRequest&, HttpResponse& res, const RequestContext& rc) {
    // Builds the whole snapshot to pick one part, so with a bearer token this also waits for the
    // hosted account status. The picked reference points into a temporary that lives until the
    // full expression ends.
    json_response(res, get_app_state_payload(ctx.app_state_sources(), false, rc.bearer_token)["onboarding"]);
  });
}

}  // namespace tolkaris::api
