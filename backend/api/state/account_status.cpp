/*
 * Fetches the account status from the hosted service and derives what the rest of the API needs
 * from it. get_user_status_payload shapes success and failure alike into one JSON object; the
 * other functions are pure readers of that object, giving the failed and verified flags, a copy
 * without private voice keys, and a normalised personal voice state. None of them keeps state
 * between calls.
 */
#include "api/state/account_status.h"

#include <algorithm>
#include <iterator>

#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

constexpr const char* kVoiceStates[] = {"ready", "processing", "failed", "none", "error", "unverified"};

// Whether a hosted value counts as present: null, false, 0, "" and empty containers do not.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Lets a state that is not a string be compared too: the number 3 becomes the text "3", which
// matches no known state.
std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Strict on purpose of type: the number 1 and the string "true" do not count as true, nor does a
// missing key.
bool is_true(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void erase_private_keys(Json& object) {
  if (!object.is_object()) return;
  for (const char* key : PRIVATE_VOICE_KEYS) object.erase(key);
}

}  // namespace

Json get_user_status_payload(const HostedEndpoint& hosted, bool fresh, const std::string& token) {
  HostedCall call;
  call.method = "GET";
  call.timeout_s = 15;
  HostedResult result =
      hosted_request(hosted, fresh ? "/api/user/status?fresh=1" : "/api/user/status", token, std::move(call));
  if (result.status >= 400) {
    const auto error = result.body.find("error");
    // A failed call still reports a caller with a token as logged in; status_verified false is
    // what says the account was not confirmed.
    return Json{{"isLoggedIn", !token.empty()},
                {"email", nullptr},
                {"status_verified", false},
                {"error", error != result.body.end() && error->is_string() ? *error : Json(nullptr)}};
  }
  Json status = std::move(result.body);
  status["isLoggedIn"] = true;
  // Filled in only when absent, so an explicit false from the hosted service is kept.
  if (!status.contains("status_verified")) status["status_verified"] = true;
  return status;
}

bool account_status_failed(const Json& status) {
  const auto it = status.find("error");
  return it != status.end() && !is_empty_value(*it);
}

bool account_status_verified(const Json& status) { return is_true(status, "status_verified"); }

Json sanitize_user_status_for_desktop(const Json& status) {
  Json safe = status;
  erase_private_keys(safe);
  if (safe.is_object()) {
    if (auto it = safe.find("custom_voice"); it != safe.end()) erase_private_keys(*it);
    if (auto it = safe.find("raw"); it != safe.end()) erase_private_keys(*it);
  }
  return safe;
}

Json get_custom_voice_from_status(const Json& status) {
  Json voice = Json::object();
  if (status.is_object()) {
    if (auto it = status.find("custom_voice"); it != status.end() && it->is_object()) voice = *it;
  }
  std::string raw_state;
  // The first key with a non-empty value decides, even if that value is no known state; later keys
  // are then not tried.
  for (const char* key : {"ui_state", "uiState", "status"}) {
    if (auto it = voice.find(key); it != voice.end() && !is_empty_value(*it)) {
      raw_state = engine::ascii_lower(value_text(*it));
      break;
    }
  }
  std::string state;
  if (std::find(std::begin(kVoiceStates), std::end(kVoiceStates), raw_state) != std::end(kVoiceStates)) {
    state = raw_state;
  }
  // Readiness needs both can_use and the state "ready". A "uiState" of "Ready" with can_use true
  // passes, since the text was lowered.
  const bool ready = is_true(voice, "can_use") && state == "ready";
  // An unknown state such as "queued" ends up here: "unverified" if the voice is marked available
  // or enabled, else "none". Neither value makes the voice usable.
  if (state.empty()) state = is_true(voice, "available") || is_true(voice, "enabled") ? "unverified" : "none";

  Json block_reason = nullptr;
  // A ready voice has a null block_reason; otherwise the hosted reason is passed on, with
  // "missing_voice" standing in for an absent or empty one.
  if (!ready) {
    const auto it = voice.find("block_reason");
    block_reason = it != voice.end() && !is_empty_value(*it) ? *it : Json("missing_voice");
  }
  return Json{{"available", ready},
              {"enabled", ready},
              {"can_use", ready},
              {"status", state},
              {"ui_state", state},
              {"uiState", state},
              {"block_reason", block_reason}};
}

}  // namespace tolkaris::api
