/*
 * Translates and speaks text for one instance, with real engines where they are installed and a
 * computable fallback where not. Both paths copy the instance's engine pointers, try the engine,
 * fall back when it yields nothing, and append a record of the outcome. Engines live in a
 * process-wide map under its own mutex, while records and voice pitches live in the instance's
 * JSON state under that state's lock. The map is keyed by address, so an instance's entry must be
 * dropped before the instance goes away, or a later one at the same address would find the old
 * engines.
 */
#include "hosted/hosted_engines.h"

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>

#include "common/http_helpers.h"
#include "hosted/speech_synth.h"

namespace localcloud {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxEngineRecords = 500;

// Engines are objects, so they live beside the instance's JSON state, keyed by the instance.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<const CloudState*, HostedEngines>& registry() {
  static std::map<const CloudState*, HostedEngines> r;
  return r;
}

// Fills in missing parts on first use, so callers can index them without checks. Call it only
// inside with_lock(), and do not keep the returned reference after the callback ends.
json& engines_ext(json& ext) {
  json& e = ext["engines"];
  if (!e.is_object()) e = json::object();
  if (!e.contains("records")) e["records"] = json::array();
  if (!e.contains("voicePitchHz")) e["voicePitchHz"] = json::object();
  return e;
}

void add_record(CloudState& state, json record) {
  state.with_lock([&](json& ext) {
    json& records = engines_ext(ext)["records"];
    records.push_back(std::move(record));
    // Each call adds one record, so dropping one is enough to hold the limit: the 501st push
    // removes the oldest.
    if (records.size() > kMaxEngineRecords) records.erase(records.begin());
    return 0;
  });
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

void use_hosted_engines(CloudState& state, HostedEngines engines) {
  std::lock_guard lock(registry_mutex());
  registry()[&state] = std::move(engines);
}

// Returns a copy, so a request in progress keeps its engines alive even if they are replaced or
// forgotten meanwhile. An instance without an entry gets two null pointers.
HostedEngines hosted_engines(CloudState& state) {
  std::lock_guard lock(registry_mutex());
  const auto it = registry().find(&state);
  return it == registry().end() ? HostedEngines{} : it->second;
}

void forget_hosted_engines(CloudState& state) {
  // The engines are moved out under the lock and stopped after it is released, so lookups for
  // other instances do not wait for stop().
  HostedEngines engines;
  {
    std::lock_guard lock(registry_mutex());
    const auto it = registry().find(&state);
    if (it == registry().end()) return;
    engines = std::move(it->second);
    registry().erase(it);
  }
  // Dropping the pointer alone might not end the engine, because a running request can still hold
  // a copy; hence the explicit stop().
  if (engines.translation) engines.translation->stop();
}

Translated translate_text(CloudState& state, const std::string& source, const std::string& target,
                          const std::string& text) {
  const auto engines = hosted_engines(state);
  const auto start = Clock::now();
  Translated out;
  if (engines.translation) {
    if (const auto pair = engines.translation->pair_for(source, target)) {
      if (auto translated = engines.translation->translate(source, target, text)) {
        out = {std::move(*translated), "apertium:" + *pair};
      } else {
        std::cerr << "localcloud: the translator for " << *pair << " failed; answering the tagged text" << std::endl;
      }
    } else {
      std::cerr << "localcloud: no translator installed for " << (source.empty() ? "?" : source) << " -> " << target
                << "; answering the tagged text" << std::endl;
    }
  }
  // An empty engine name means that no engine was installed, the pair was unknown or the
  // translation failed. For target "es" and text "Hello" the answer is then "[es] Hello".
  if (out.engine.empty()) out = {"[" + target + "] " + text, "tagged"};
  const double ms = ms_since(start);
  if (out.engine != "tagged") {
    std::cerr << "localcloud: translated with " << out.engine << " in " << static_cast<int>(ms) << " ms" << std::endl;
  }
  add_record(state, {{"kind", "translation"},
                     {"engine", out.engine},
                     {"source", source},
                     {"target", target},
                     {"text", text},
                     {"translated", out.text},
                     {"milliseconds", ms}});
  return out;
}

Speech speak_text(CloudState& state, const std::string& user_id, const std::string& text, const std::string& language) {
  const auto engines = hosted_engines(state);
  const auto start = Clock::now();
  json record = {{"kind", "speech"}, {"text", text}, {"language", language}};
  Speech out;
  if (engines.speech) {
    // Without a stored pitch this stays empty, and the speech engine uses its default pitch.
    const auto pitch = voice_pitch(state, user_id);
    if (auto spoken = engines.speech->speak(text, language, pitch)) {
      out = {pcm_bytes(spoken->samples), SpeechEngine::kName};
      record.update({{"voice", spoken->voice},
                     {"pitch", spoken->pitch},
                     {"pitchHz", pitch ? json(*pitch) : json(nullptr)},
                     {"samples", spoken->samples.size()}});
    } else {
      std::cerr << "localcloud: no synthesiser voice for " << language << "; answering a tone" << std::endl;
    }
  }
  if (out.engine.empty()) {
    out = {speech_pcm_bytes(text), "tone"};
    // Four bytes make one float sample, so this counts samples as the engine path does: "Hi" lasts
    // 0.3 s, which is 28800 bytes or 7200 samples.
    record["samples"] = out.pcm.size() / 4;
  }
  record["engine"] = out.engine;
  record["milliseconds"] = ms_since(start);
  // Only engine records carry "voice" and "pitch"; reading them as string and number from a tone
  // record would throw.
  if (out.engine != "tone") {
    std::cerr << "localcloud: spoke " << record["samples"].get<std::size_t>() << " samples with " << out.engine
              << " voice " << record["voice"].get<std::string>() << " pitch " << record["pitch"].get<int>() << " in "
              << static_cast<int>(record["milliseconds"].get<double>()) << " ms" << std::endl;
  }
  add_record(state, std::move(record));
  return out;
}

void set_voice_pitch(CloudState& state, const std::string& user_id, std::optional<double> pitch_hz) {
  state.with_lock([&](json& ext) {
    json& pitches = engines_ext(ext)["voicePitchHz"];
    // An empty pitch erases the stored one, so a former estimate does not stay in force.
    if (pitch_hz) pitches[user_id] = *pitch_hz;
    else pitches.erase(user_id);
    return 0;
  });
}

std::optional<double> voice_pitch(CloudState& state, const std::string& user_id) {
  return state.with_lock([&](json& ext) -> std::optional<double> {
    const json& pitches = engines_ext(ext)["voicePitchHz"];
    const auto it = pitches.find(user_id);
    if (it == pitches.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  });
}

std::vector<json> engine_records(CloudState& state) {
  return state.with_lock([](json& ext) { return engines_ext(ext)["records"].get<std::vector<json>>(); });
}

void register_engine_routes(httplib::Server& server, CloudState& state) {
  server.Get("/__admin/engines/records", [&state](const httplib::Request&, httplib::Response& res) {
    json_reply(res, {{"ok", true}, {"records", engine_records(state)}});
  });
  server.Get("/__admin/engines", [&state](const httplib::Request&, httplib::Response& res) {
    const auto engines = hosted_engines(state);
    // Speech is reported as "tone" both without an engine and when the synthesiser library could
    // not start. Asking starts the library if nothing has done so yet.
    json_reply(
        res, {{"ok", true},
              {"translationPairs", engines.translation ? json(engines.translation->installed_pairs()) : json::array()},
              {"speech", engines.speech && engines.speech->available() ? SpeechEngine::kName : "tone"}});
  });
}

}  // namespace localcloud
