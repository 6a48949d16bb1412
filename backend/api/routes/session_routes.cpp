/*
 * Starts, stops and reports the sessions of the local API. Both start routes run start_session,
 * which resolves the audio devices, checks the account, then creates a runner and a transcript,
 * publishes them in ctx.transcripts and ctx.sessions, and waits briefly for the runner before
 * answering. The polling routes read the registry, and the transcript route reads ctx.transcripts,
 * so neither needs the runner itself. Start and stop replies carry a full application state
 * snapshot, which lets the interface redraw from one answer.
 */
#include "api/routes/session_routes.h"

#include "api/hosted/hosted_proxy.h"
#include "api/state/app_state.h"
#include "api/state/audio_devices.h"
#include "api/state/session_runner.h"
#include "api/state/session_transcript.h"
#include "api/state/settings_state.h"
#include "engine/support/perf_trace.h"
#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

constexpr std::chrono::seconds kReadyWait{5};

// Only `text` is lowered, so `part` must already be lower case: "sign in" is found in "Please sign
// in again", while "Sign in" would match nothing.
bool contains_ignoring_case(const std::string& text, const std::string& part) {
  return engine::ascii_lower(text).find(part) != std::string::npos;
}

// Builds the snapshot with a fresh account status, so the interface sees the state behind the
// refusal. With a bearer token this means another hosted request before the reply goes out.
void refuse(AppContext& ctx, HttpResponse& res, const RequestContext& rc, int status, const std::string& message) {
  Json state = get_app_state_payload(ctx.app_state_sources(), true, rc.bearer_token);
  json_response(res, Json{{"ok", false}, {"error", message}, {"state", std::move(state)}}, status);
}

void start_session(AppContext& ctx, HttpResponse& res, const RequestContext& rc, engine::SessionMode mode) {
  const Json listing = AudioDeviceLister(ctx.audio).list(ctx.settings->copy());
  auto resolved = resolve_session_audio_settings(mode, listing, ctx.settings->copy());
  // A listing without an audio layer has no microphone, so a start without one ends here.
  if (!resolved.settings || ctx.audio == nullptr) return refuse(ctx, res, rc, 400, resolved.error);

  // The account is checked after the devices, so a missing microphone is refused without asking
  // the hosted service.
  if (const auto refusal = can_start(ctx.hosted(), rc.bearer_token)) {
    // The status code is read off the wording of can_start: "Please sign in again" gives 401,
    // "Could not verify your account. Try again." gives 503, and "Personal voice is required"
    // falls through to 403. Rewording those messages changes the codes.
    const int status = contains_ignoring_case(*refusal, "sign in")            ? 401
                       : contains_ignoring_case(*refusal, "could not verify") ? 503
                                                                              : 403;
    return refuse(ctx, res, rc, status, *refusal);
  }

  // The runner and ctx.transcripts are given the same transcript object, so what the runner logs
  // is what the transcript route serves. Its clock starts here, before the runner exists.
  auto transcript = std::make_shared<SessionTranscript>(engine::monotonic_seconds());
  // The resolved settings are moved into the runner, so resolved.settings must not be read below
  // this point.
  auto runner = std::make_shared<BrainOnlySessionRunner>(ctx.hosted(), ctx.config.deepgram_url, mode,
                                                         std::move(*resolved.settings), rc.bearer_token, *ctx.audio,
                                                         BrainOnlySessionRunner::WallClock{}, transcript);
  ctx.transcripts.set(transcript);
  ctx.sessions.replace(runner);
  runner->wait_ready(kReadyWait);
  // Success means that no error was reported by the time the wait returned; a runner that fails
  // later has already been answered with ok.
  if (const auto error = runner->error()) return refuse(ctx, res, rc, 500, *error);

  Json state = get_app_state_payload(ctx.app_state_sources(), false, rc.bearer_token);
  state["screen"] = "main";
  const std::string name(api_mode_name(mode));
  // The snapshot derives previewState from the session status, which may not say running yet, so
  // the mode just started is written over it.
  state["previewState"] = name;
  json_response(res, Json{{"ok", true}, {"mode", name}, {"state", std::move(state)}});
}

}  // namespace

void register_session_routes(ApiServer& server, AppContext& ctx) {
  using Req = HttpRequest;
  using Res = HttpResponse;
  server.post("/api/session/test/start", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    start_session(ctx, res, rc, engine::SessionMode::listen);
  });

  server.post("/api/session/broadcast/start", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    start_session(ctx, res, rc, engine::SessionMode::broadcast);
  });

  server.post("/api/session/stop", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    ctx.sessions.stop_active_session();
    Json state = get_app_state_payload(ctx.app_state_sources(), true, rc.bearer_token);
    // Overwrites the registry's own status, so the reply shows an idle session whatever the
    // registry reported while the snapshot was built.
    state["sessionStatus"] = SessionRegistry::idle_status();
    json_response(res, Json{{"ok", true}, {"state", std::move(state)}});
  });

  server.get_polling("/api/session/status", [&ctx](const Req&, Res& res, const RequestContext&) {
    json_response(res, ctx.sessions.get_session_status_payload());
  });

  server.get_polling("/api/session/live-state", [&ctx](const Req&, Res& res, const RequestContext&) {
    json_response(res, Json{{"ok", true},
                            {"sessionStatus", ctx.sessions.get_session_status_payload()},
                            {"translationLog", ctx.sessions.get_translation_log_payload()}});
  });

  // The newest session's whole log as a file: plain text or SubRip subtitles timed on the session
  // clock. Served also after the session ended, until the next one starts.
  server.get("/api/session/transcript", [&ctx](const Req& req, Res& res, const RequestContext&) {
    const std::string format = req.has_param("format") ? req.param("format") : "txt";
    // The comparison is case-sensitive, so "SRT" gets a 400. The format is checked before the
    // transcript is looked up, so a bad one is reported even when there is no transcript.
    if (format != "txt" && format != "srt") {
      return json_response(res, Json{{"ok", false}, {"error", "Unknown transcript format. Use txt or srt."}}, 400);
    }
    const auto transcript = ctx.transcripts.get();
    if (!transcript) {
      return json_response(res, Json{{"ok", false}, {"error", "There is no session transcript yet."}}, 404);
    }
    const bool srt = format == "srt";
    res.headers.set("Content-Disposition",
                    std::string("attachment; filename=\"tolkaris-transcript.") + (srt ? "srt" : "txt") + "\"");
    res.set_content(srt ? transcript->to_srt() : transcript->to_text(),
                    srt ? "application/x-subrip; charset=utf-8" : "text/plain; charset=utf-8");
  });

  server.get_polling("/api/session/translation-log", [&ctx](const Req&, Res& res, const RequestContext&) {
    json_response(res, Json{{"ok", true}, {"translationLog", ctx.sessions.get_translation_log_payload()}});
  });
}

}  // namespace tolkaris::api
