/*
 * Lists audio devices as JSON and picks the ones a session will use. AudioDeviceLister::list reads
 * the audio layer, build_audio_devices_payload sorts the devices into microphones and speakers,
 * and build_audio_runtime_summary chooses the active microphone and the two outputs by fixed
 * ladders of preference. resolve_session_audio_settings later takes that finished listing and
 * writes the chosen ids into a copy of the settings, so a session follows the listing's choice
 * instead of making its own.
 */
#include "api/state/audio_devices.h"

#include <exception>
#include <functional>

#include "engine/support/console.h"

namespace tolkaris::api {
namespace {

// The result points into `entries`, so it is good only while that array lives unchanged; null
// means no match.
const Json* find_entry(const Json& entries, const std::function<bool(const Json&)>& match) {
  for (const auto& entry : entries) {
    if (match(entry)) return &entry;
  }
  return nullptr;
}

bool is_virtual(const Json& entry) { return entry.value("isVirtual", false); }
bool is_selected(const Json& entry) { return entry.value("selected", false); }

// No id gives null, which lets a ladder pass on to its next rung when nothing was saved.
const Json* entry_with_id(const Json& entries, std::optional<int> id) {
  if (!id) return nullptr;
  return find_entry(entries, [&](const Json& e) { return e.value("id", -1) == *id; });
}

// The first candidate of the ladder that exists, or null.
Json first_of(std::initializer_list<const Json*> candidates) {
  for (const Json* c : candidates) {
    if (c) return *c;
  }
  return nullptr;
}

// Drops a virtual device from a rung, so a saved or default virtual device does not win there; a
// null entry stays null.
const Json* unless_virtual(const Json* entry) { return entry && !is_virtual(*entry) ? entry : nullptr; }

}  // namespace

bool classify_virtual_audio_name(std::string_view name) { return engine::is_virtual_audio_name(name); }

Json empty_audio_devices_payload() {
  return Json{
      {"microphones", Json::array()},
      {"speakers", Json::array()},
      {"hasMicrophone", false},
      {"hasSpeaker", false},
      {"virtualAudioInstalled", false},
      {"selectedInputDeviceId", nullptr},
      {"selectedOutputDeviceId", nullptr},
  };
}

Json build_audio_runtime_summary(const Json& microphones, const Json& speakers, std::optional<int> default_input,
                                 std::optional<int> default_output, const TranslationSettings& settings) {
  const auto any = [](const Json&) { return true; };
  const auto real = [](const Json& e) { return !is_virtual(e); };
  const auto selected = [](const Json& e) { return is_selected(e); };
  const auto selected_real = [](const Json& e) { return is_selected(e) && !is_virtual(e); };

  // Saved choice first, then the system default, each only if real. If saved id 7 is virtual and
  // default id 2 is real, the result is 2. A virtual microphone marked as selected still comes
  // before an unselected real one, and the last rung accepts whatever is there; with no
  // microphones the result is null.
  Json active_microphone = first_of({
      unless_virtual(entry_with_id(microphones, settings.device_id("inputDeviceId"))),
      unless_virtual(entry_with_id(microphones, default_input)),
      find_entry(microphones, selected_real),
      find_entry(microphones, selected),
      find_entry(microphones, real),
      find_entry(microphones, any),
  });
  // Unlike the microphone ladder, this one has no rung for a selected virtual device, so a real
  // speaker wins over a virtual default. A virtual one is taken only when no real speaker exists.
  Json listen_output = first_of({
      unless_virtual(entry_with_id(speakers, settings.device_id("outputDeviceId"))),
      unless_virtual(entry_with_id(speakers, default_output)),
      find_entry(speakers, selected_real),
      find_entry(speakers, real),
      find_entry(speakers, any),
  });
  // Broadcasting goes to the first virtual speaker in listing order, whatever the user saved. With
  // none the result is null, which resolve_session_audio_settings turns into a refusal.
  Json broadcast_output = first_of({find_entry(speakers, is_virtual)});
  return Json{
      {"activeMicrophone", std::move(active_microphone)},
      {"listenOutput", std::move(listen_output)},
      {"broadcastOutput", std::move(broadcast_output)},
  };
}

Json build_audio_devices_payload(const AudioDeviceList& list, const TranslationSettings& settings) {
  // A negative index means no default: -1 becomes nullopt, so no entry is marked selected and the
  // selected id is sent as null.
  const auto default_input = list.default_input && *list.default_input >= 0 ? list.default_input : std::nullopt;
  const auto default_output = list.default_output && *list.default_output >= 0 ? list.default_output : std::nullopt;
  Json microphones = Json::array();
  Json speakers = Json::array();
  bool virtual_installed = false;
  for (const auto& device : list.devices) {
    const bool is_virtual_name = classify_virtual_audio_name(device.name);
    // Counted before the channel checks, so the flag covers each listed device, whether it has
    // inputs, outputs or neither.
    virtual_installed = virtual_installed || is_virtual_name;
    // A device with both inputs and outputs appears in both lists under the same id.
    if (device.max_input_channels > 0) {
      // Virtual microphones are listed but marked disabled, while virtual speakers below stay
      // enabled because broadcasting plays into one.
      microphones.push_back(Json{{"id", device.index},
                                 {"name", device.name},
                                 {"isVirtual", is_virtual_name},
                                 {"disabled", is_virtual_name},
                                 {"selected", default_input == device.index}});
    }
    if (device.max_output_channels > 0) {
      speakers.push_back(Json{{"id", device.index},
                              {"name", device.name},
                              {"isVirtual", is_virtual_name},
                              {"disabled", false},
                              {"selected", default_output == device.index}});
    }
  }
  Json summary = build_audio_runtime_summary(microphones, speakers, default_input, default_output, settings);
  // Both flags are read before the arrays are moved into the result; asking a moved-from array
  // whether it is empty would not be reliable.
  const bool has_microphone = !microphones.empty();
  const bool has_speaker = !speakers.empty();
  return Json{
      {"microphones", std::move(microphones)},
      {"speakers", std::move(speakers)},
      {"hasMicrophone", has_microphone},
      {"hasSpeaker", has_speaker},
      {"virtualAudioInstalled", virtual_installed},
      {"selectedInputDeviceId", default_input ? Json(*default_input) : Json(nullptr)},
      {"selectedOutputDeviceId", default_output ? Json(*default_output) : Json(nullptr)},
      {"activeMicrophone", std::move(summary["activeMicrophone"])},
      {"listenOutput", std::move(summary["listenOutput"])},
      {"broadcastOutput", std::move(summary["broadcastOutput"])},
  };
}

Json AudioDeviceLister::list(const TranslationSettings& settings) const {
  // The empty payload has no activeMicrophone or output keys, so readers must look them up with
  // find, as resolve_session_audio_settings does.
  if (layer_ == nullptr || !layer_->available()) return empty_audio_devices_payload();
  // A failing audio layer is logged and answered with the empty listing, so the routes and the
  // state snapshot still get a well-formed object.
  try {
    AudioDeviceList list;
    list.devices = layer_->devices();
    list.default_input = layer_->default_input_device();
    list.default_output = layer_->default_output_device();
    return build_audio_devices_payload(list, settings);
  } catch (const std::exception& e) {
    engine::safe_print("BRAIN AUDIO DEVICES ERROR:", e.what());
  } catch (...) {
    engine::safe_print("BRAIN AUDIO DEVICES ERROR:", "unknown failure");
  }
  return empty_audio_devices_payload();
}

SessionAudioResolution resolve_session_audio_settings(engine::SessionMode mode, const Json& listing,
                                                      const TranslationSettings& shared) {
  // Works on a copy, so the device ids picked for this session do not replace the user's saved
  // choice.
  TranslationSettings session = shared;
  const auto microphone = listing.find("activeMicrophone");
  // Covers both a missing key, from the empty payload, and a null value, from a listing that found
  // no microphone.
  if (microphone == listing.end() || !microphone->is_object()) return {std::nullopt, "No microphone was detected."};
  // Overwrites the saved id, which may name a device that is gone or virtual, with the one the
  // ladder chose.
  session.fields["inputDeviceId"] = (*microphone)["id"];

  const bool broadcast = mode == engine::SessionMode::broadcast;
  // The mode selects the output: broadcast needs the virtual speaker, while listen uses the
  // ordinary output. The refusal below names whichever is missing.
  const auto output = listing.find(broadcast ? "broadcastOutput" : "listenOutput");
  if (output == listing.end() || !output->is_object()) {
    return {std::nullopt, broadcast ? std::string(BROADCAST_NEEDS_VIRTUAL_MICROPHONE)
                                    : "No speaker or headphones output was detected."};
  }
  session.fields["outputDeviceId"] = (*output)["id"];
  if (broadcast && session.monitor_while_broadcasting()) {
    // The monitor plays where Listen would; a virtual device there would only feed the cable twice.
    const auto listen = listing.find("listenOutput");
    // listenOutput can itself be virtual when no real speaker exists; the session then starts
    // without a monitor output being set here, and is not refused.
    if (listen != listing.end() && listen->is_object() && !listen->value("isVirtual", false) &&
        (*listen)["id"].is_number_integer()) {
      session.monitor_output = (*listen)["id"].get<int>();
    }
  }
  return {std::move(session), {}};
}

}  // namespace tolkaris::api
