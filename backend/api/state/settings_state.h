#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "api/frame/http_frame.h"

namespace tolkaris::api {

// The settings keys, in the order they are reported and applied.
inline constexpr std::array<const char*, 10> SETTINGS_KEYS = {
    "fromLanguage",  "toLanguage",       "latencyMode",    "voiceMode",
    "voice",         "inputDeviceId",    "outputDeviceId", "monitorWhileBroadcasting",
    "monitorVolume", "echoCancellation",
};

inline constexpr double DEFAULT_MONITOR_VOLUME = 0.8;

// One translation settings record. The first seven values are kept as the client sent them (no
// type checks), so the accessors below say what a reader gets from a value of an unexpected type;
// the monitor's two and echoCancellation are checked on the way in (check_settings_patch).
struct TranslationSettings {
  // Exactly the SETTINGS_KEYS, in their order.
  Json fields;
  // Only on a Broadcast session's copy with monitoring on: the Listen output the speech also plays
  // on; none when there is no such output. Never reported.
  std::optional<int> monitor_output;

  static TranslationSettings defaults();

  [[nodiscard]] bool monitor_while_broadcasting() const;
  [[nodiscard]] double monitor_volume() const;

  [[nodiscard]] const Json& to_json() const { return fields; }
  // The value as text: a JSON string as it is, null as "", anything else in its JSON form.
  [[nodiscard]] std::string text(const char* key) const;
  // A device id that is a whole number, else none.
  [[nodiscard]] std::optional<int> device_id(const char* key) const;
  // A boolean value, else `fallback`.
  [[nodiscard]] bool flag(const char* key, bool fallback) const;
};

// None when the checked keys present in `body` hold what they must (`monitorWhileBroadcasting` and
// `echoCancellation` booleans, `monitorVolume` a number from 0 to 1); otherwise the message that
// says what is wrong.
[[nodiscard]] std::optional<std::string> check_settings_patch(const Json& body);

// The process-wide settings record `settings_state`.
// Thread safety: every member may be called from any thread; one mutex is held for each update
// and each copy, so a copy never mixes values from before and after an update.
class SettingsState {
 public:
  SettingsState() : record_(TranslationSettings::defaults()) {}

  [[nodiscard]] TranslationSettings copy() const;
  // Stores the settings keys present in `body` (an object; anything else changes nothing), in
  // table order, unchecked (check_settings_patch first); other keys are ignored. Returns the record
  // after the update.
  TranslationSettings apply(const Json& body);
  // Stores only `inputDeviceId` and `outputDeviceId` when present. Returns the record after.
  TranslationSettings choose_devices(const Json& body);

 private:
  mutable std::mutex guard_;
  TranslationSettings record_;
};

// The built-in language options object, answered when the hosted service offers none.
Json settings_options();

}  // namespace tolkaris::api
