#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"
#include "hosted/speech_engine.h"
#include "hosted/translation_engine.h"

namespace localcloud {

// The engines behind the hosted stand-in's translation and speech. Without them (the default of
// an in-process instance) translation is the tagged text "[<target>] <text>" and speech is the
// tone of synthesize_speech(), which tests can compute exactly; the program installs real ones.
struct HostedEngines {
  std::shared_ptr<TranslationEngine> translation;
  std::shared_ptr<SpeechEngine> speech;
};

// Installs the engines of one instance (replacing earlier ones); safe from any thread.
void use_hosted_engines(CloudState& state, HostedEngines engines);
HostedEngines hosted_engines(CloudState& state);
// Drops the instance's engines (when it stops), stopping them.
void forget_hosted_engines(CloudState& state);

struct Translated {
  std::string text;
  std::string engine;  // "apertium:<pair>", or "tagged" for the fallback
};
// Translates with the instance's engine; a pair that is not installed gives the tagged text and
// says so in the stand-in's log.
Translated translate_text(CloudState& state, const std::string& source, const std::string& target,
                          const std::string& text);

struct Speech {
  std::string pcm;     // f32le mono at kSpeechSampleRate
  std::string engine;  // SpeechEngine::kName, or "tone"
};
// Speaks `text` in `language` with the pitch of the user's voice sample, when one was uploaded.
Speech speak_text(CloudState& state, const std::string& user_id, const std::string& text, const std::string& language);

// The speaking pitch estimated from a user's uploaded voice sample (nullopt: none could be found).
void set_voice_pitch(CloudState& state, const std::string& user_id, std::optional<double> pitch_hz);
std::optional<double> voice_pitch(CloudState& state, const std::string& user_id);

// What the engines did, oldest first: {"kind": "translation"|"speech", "engine", "text", ...,
// "milliseconds"}; speech records add "voice", "pitch", "pitchHz" and "samples".
std::vector<nlohmann::json> engine_records(CloudState& state);

// GET /__admin/engines/records and GET /__admin/engines (installed pairs, whether speech works).
void register_engine_routes(httplib::Server& server, CloudState& state);

}  // namespace localcloud
