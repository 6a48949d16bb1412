/*
 * Supplies the language lists of the settings screen, preferring fetched ones over the built-in
 * constant. hosted_language_options builds the fetch: a GET whose body passes through
 * language_options_of, which checks both lists and trims them. LanguageOptions::get then caches
 * the first usable result or notes the time of the failure, and current_language_options is the
 * entry point that also copes with having no such object.
 */
#include "api/state/language_options.h"

#include "api/hosted/hosted_proxy.h"
#include "api/state/settings_state.h"

namespace tolkaris::api {
namespace {

// One bad option rejects the whole list, so a partly broken answer falls back to the constant and
// never shows a shortened choice.
bool usable_list(const Json& list) {
  if (!list.is_array() || list.empty()) return false;
  for (const auto& option : list) {
    if (!option.is_object()) return false;
    const auto value = option.find("value");
    const auto label = option.find("label");
    if (value == option.end() || !value->is_string() || value->get<std::string>().empty()) return false;
    if (label == option.end() || !label->is_string() || label->get<std::string>().empty()) return false;
  }
  return true;
}

// Only the two documented keys of each option go on to the interface.
Json options_list(const Json& list) {
  Json out = Json::array();
  // Indexing a const Json needs the key to exist, so lists must pass usable_list first.
  for (const auto& option : list) out.push_back(Json{{"value", option["value"]}, {"label", option["label"]}});
  return out;
}

}  // namespace

LanguageOptions::LanguageOptions(Fetch fetch, std::chrono::milliseconds retry_after)
    : fetch_(std::move(fetch)), retry_after_(retry_after) {}

Json LanguageOptions::get() {
  // Held across the fetch: callers arriving meanwhile wait, then find the cached answer or the
  // fresh failure time instead of asking again.
  std::lock_guard lock(mutex_);
  if (answer_) return *answer_;
  const auto now = std::chrono::steady_clock::now();
  if (failed_at_ && now - *failed_at_ < retry_after_) return settings_options();
  std::optional<Json> fetched = fetch_ ? fetch_() : std::nullopt;
  if (!fetched) {
    // Read anew because the fetch takes time. A call that fails after 2.5 seconds starts its
    // 30-second pause then, not at `now`.
    failed_at_ = std::chrono::steady_clock::now();
    return settings_options();
  }
  answer_ = std::move(fetched);
  return *answer_;
}

std::optional<Json> language_options_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto sources = answer.find("sourceLanguages");
  const auto targets = answer.find("languages");
  if (sources == answer.end() || targets == answer.end() || !usable_list(*sources) || !usable_list(*targets)) {
    return std::nullopt;
  }
  return Json{{"sourceLanguages", options_list(*sources)}, {"languages", options_list(*targets)}};
}

std::shared_ptr<LanguageOptions> hosted_language_options(const HostedEndpoint& hosted,
                                                         std::chrono::milliseconds timeout) {
  return std::make_shared<LanguageOptions>([hosted, timeout]() -> std::optional<Json> {
    HostedCall call;
    call.method = "GET";
    call.timeout_s = std::chrono::duration<double>(timeout).count();
    // The list is the same for everyone; it is asked without the user's token.
    call.require_token = false;
    const HostedResult result = hosted_request(hosted, "/api/desktop/languages", "", std::move(call));
    if (result.status != 200) return std::nullopt;
    return language_options_of(result.body);
  });
}

Json current_language_options(LanguageOptions* languages) { return languages ? languages->get() : settings_options(); }

}  // namespace tolkaris::api
