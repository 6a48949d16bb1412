/*
 * Answers whether a session may start and builds the snapshot the interface draws from. Both paths
 * get the account status from get_user_status_payload and the voice state derived from it, so they
 * judge the voice by the same rule. The snapshot reads settings, devices, account and session one
 * after another, each once, and assembles them without storing anything.
 */
#include "api/state/app_state.h"

#include "api/state/account_status.h"
#include "api/state/audio_devices.h"
#include "api/state/language_options.h"
#include "api/state/session_registry.h"
#include "api/state/settings_state.h"

namespace tolkaris::api {

std::optional<std::string> can_start(const HostedEndpoint& hosted, const std::string& token) {
  const Json status = get_user_status_payload(hosted, true, token);
  // Tested before verification because a failure status also has status_verified false; in the
  // other order an outage would tell the user to sign in again.
  if (account_status_failed(status)) return "Could not verify your account. Try again.";
  if (!account_status_verified(status)) return "Please sign in again";
  if (!get_custom_voice_from_status(status).value("can_use", false)) return "Personal voice is required";
  return std::nullopt;
}

std::string preview_state_for(const Json& session_status) {
  if (!session_status.value("running", false)) return "quick_expanded";
  const auto mode = session_status.find("mode");
  // A running session without a mode, or with another one, counts as "testing".
  return mode != session_status.end() && *mode == "broadcasting" ? "broadcasting" : "testing";
}

Json get_app_state_payload(const AppStateSources& from, bool fresh, const std::string& token) {
  const TranslationSettings settings = from.settings.copy();
  Json devices = AudioDeviceLister(from.audio).list(settings);
  // Without a token the hosted service is not asked, and the voice state derived below comes out
  // as "none".
  Json user_status = !token.empty() ? get_user_status_payload(from.hosted, fresh, token)
                                    : Json{{"isLoggedIn", false}, {"email", nullptr}};
  Json custom_voice = get_custom_voice_from_status(user_status);
  // Read once and used for both previewState and sessionStatus, so the two cannot disagree within
  // a snapshot.
  Json session_status = from.sessions.get_session_status_payload();
  const std::string preview = preview_state_for(session_status);

  // Copies its flags out of `devices` before that object is moved into the result; building it
  // later would read a moved-from value.
  Json onboarding{
      {"scenario", devices.value("virtualAudioInstalled", false) ? "ready" : "not_ready"},
      {"virtualAudioInstalled", devices.value("virtualAudioInstalled", false)},
      {"hasMicrophone", devices.value("hasMicrophone", false)},
      {"hasSpeaker", devices.value("hasSpeaker", false)},
      {"devicesReady", true},
  };
  Json email = user_status.is_object() && user_status.contains("email") ? user_status["email"] : Json(nullptr);
  return Json{
      {"screen", "main"},
      {"previewState", preview},
      {"settings", settings.to_json()},
      {"settingsOptions", current_language_options(from.languages)},
      {"audioDevices", std::move(devices)},
      {"onboarding", std::move(onboarding)},
      {"userStatus", sanitize_user_status_for_desktop(user_status)},
      {"user", Json{{"email", std::move(email)}}},
      {"customVoice", std::move(custom_voice)},
      {"sessionStatus", std::move(session_status)},
      {"translationLog", from.sessions.get_translation_log_payload()},
      {"runtime", Json{{"mode", "brain"}, {"segmentation", "brain"}}},
  };
}

}  // namespace tolkaris::api
