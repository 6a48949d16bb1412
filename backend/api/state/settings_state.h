#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "api/frame/http_frame.h"

namespace tolkaris::api {

// The seven settings keys, in the order they are reported and applied.
inline constexpr std::array<const char*, 7> SETTINGS_KEYS = {
    "fromLanguage", "toLanguage", "latencyMode", "voiceMode", "voice", "inputDeviceId", "outputDeviceId",
};

// Settings beyond the seven, each checked when it is set: a PATCH with a value of the wrong type
// changes nothing and is refused with the key's message.
inline constexpr const char* ECHO_CANCELLATION_KEY = "echoCancellation";
inline constexpr const char* ECHO_CANCELLATION_INVALID = "echoCancellation must be true or false";

// One translation settings record. Values are kept as the client sent them (no type checks), so
// the accessors below say what a reader gets from a value of an unexpected type.
struct TranslationSettings {
  // The seven keys in SETTINGS_KEYS order, then the checked ones (echoCancellation, a boolean).
  Json fields;

  static TranslationSettings defaults();

  [[nodiscard]] const Json& to_json() const { return fields; }
  // The value as text: a JSON string as it is, null as "", anything else in its JSON form.
  [[nodiscard]] std::string text(const char* key) const;
  // A device id that is a whole number, else none.
  [[nodiscard]] std::optional<int> device_id(const char* key) const;
  // A boolean value, else `fallback`.
  [[nodiscard]] bool flag(const char* key, bool fallback) const;
};

// The process-wide settings record `settings_state`.
// Thread safety: every member may be called from any thread; one mutex is held for each update
// and each copy, so a copy never mixes values from before and after an update.
class SettingsState {
 public:
  SettingsState() : record_(TranslationSettings::defaults()) {}

  [[nodiscard]] TranslationSettings copy() const;
  // Stores the settings keys present in `body` (an object; anything else changes nothing), in
  // table order, unchecked; other keys are ignored. A checked key with a value of the wrong type
  // makes the whole update fail with its message (`error` set) and the record unchanged. Returns
  // the record after the update.
  TranslationSettings apply(const Json& body, std::string* error = nullptr);
  // Stores only `inputDeviceId` and `outputDeviceId` when present. Returns the record after.
  TranslationSettings choose_devices(const Json& body);

 private:
  mutable std::mutex guard_;
  TranslationSettings record_;
};

// The built-in language options object, answered when the hosted service offers none.
Json settings_options();

}  // namespace tolkaris::api
