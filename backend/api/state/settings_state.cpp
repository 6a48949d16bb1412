/*
 * Holds one settings record as JSON and reads typed values out of it. Updates copy the client's
 * values in unchecked, so check_settings_patch() has to run before apply(); the readers still cope
 * with a value of the wrong type by falling back. Updates and copy() hand out whole copies, so a
 * caller works on a snapshot that later updates do not change.
 */
#include "api/state/settings_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace tolkaris::api {

TranslationSettings TranslationSettings::defaults() {
  TranslationSettings s;
  // Every key of SETTINGS_KEYS is set here, and updates only overwrite keys, so a record held by
  // SettingsState always has all of them. The null device ids make device_id() return none.
  s.fields = Json{
      {"fromLanguage", "Auto-detect"},
      {"toLanguage", "English"},
      {"latencyMode", "lab"},
      {"voiceMode", "personal"},
      {"voice", "Calm"},
      {"inputDeviceId", nullptr},
      {"outputDeviceId", nullptr},
      {"monitorWhileBroadcasting", false},
      {"monitorVolume", DEFAULT_MONITOR_VOLUME},
      {"echoCancellation", true},
  };
  return s;
}

bool TranslationSettings::monitor_while_broadcasting() const {
  const auto it = fields.find("monitorWhileBroadcasting");
  return it != fields.end() && it->is_boolean() && it->get<bool>();
}

double TranslationSettings::monitor_volume() const {
  const auto it = fields.find("monitorVolume");
  if (it == fields.end() || !it->is_number()) return DEFAULT_MONITOR_VOLUME;
  // The range is enforced again here because apply() stores values unchecked: a stored 1.5 reads
  // as 1.0.
  return std::clamp(it->get<double>(), 0.0, 1.0);
}

std::optional<std::string> check_settings_patch(const Json& body) {
  // A body that is not an object passes, since apply() and choose_devices() change nothing for it.
  if (!body.is_object()) return std::nullopt;
  for (const char* key : {"monitorWhileBroadcasting", "echoCancellation"}) {
    // Absent keys pass, so a patch may be partial; a present null is refused because it is not a
    // boolean.
    if (const auto it = body.find(key); it != body.end() && !it->is_boolean()) {
      return std::string(key) + " must be true or false.";
    }
  }
  if (const auto it = body.find("monitorVolume"); it != body.end()) {
    // The type test comes first so that only numbers are converted. Both 0 and 1 are accepted.
    const bool in_range = it->is_number() && it->get<double>() >= 0.0 && it->get<double>() <= 1.0;
    if (!in_range) return "monitorVolume must be a number from 0 to 1.";
  }
  return std::nullopt;
}

std::string TranslationSettings::text(const char* key) const {
  const auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::optional<int> TranslationSettings::device_id(const char* key) const {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (it->is_number_integer() || it->is_number_unsigned()) {
    const auto v = it->get<long long>();
    // Checked before narrowing, so a negative or too large id gives none instead of wrapping into
    // another device's number.
    if (v >= 0 && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
    return std::nullopt;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // A whole number written as a float is accepted: 3.0 gives device 3, while 3.5 gives none.
    if (std::floor(v) == v && v >= 0 && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
  }
  return std::nullopt;
}

bool TranslationSettings::flag(const char* key, bool fallback) const {
  const auto it = fields.find(key);
  return it != fields.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

TranslationSettings SettingsState::copy() const {
  std::lock_guard lock(guard_);
  return record_;
}

TranslationSettings SettingsState::apply(const Json& body) {
  std::lock_guard lock(guard_);
  if (!body.is_object()) return record_;
  // Walking the key table instead of the body is what leaves unknown keys out. A null value is
  // stored as null and does not remove the key.
  for (const char* key : SETTINGS_KEYS) {
    if (const auto it = body.find(key); it != body.end()) record_.fields[key] = *it;
  }
  return record_;
}

// Narrower than apply(): other settings in the same body are left untouched.
TranslationSettings SettingsState::choose_devices(const Json& body) {
  std::lock_guard lock(guard_);
  if (body.is_object()) {
    for (const char* key : {"inputDeviceId", "outputDeviceId"}) {
      if (const auto it = body.find(key); it != body.end()) record_.fields[key] = *it;
    }
  }
  return record_;
}

// The record from defaults() holds the labels of these entries, "Auto-detect" and "English", not
// their value codes.
Json settings_options() {
  return Json{
      {"sourceLanguages", Json::array({Json{{"value", "auto"}, {"label", "Auto-detect"}}})},
      {"languages", Json::array({Json{{"value", "en"}, {"label", "English"}}})},
  };
}

}  // namespace tolkaris::api
