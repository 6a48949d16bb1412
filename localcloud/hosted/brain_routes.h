#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/cloud_state.h"

namespace localcloud {

// Behaviour knobs of the hosted brain stand-in, per localcloud instance.
struct BrainStandInOptions {
  // Speech is sent in pieces of this many bytes (9600 = 100 ms of 24 kHz float32 mono).
  std::size_t tts_chunk_bytes = 9600;
  // Pace of the speech stream: 1 = real time, 10 = ten times faster, 0 = as fast as the socket takes it.
  double tts_speed = 1.0;
  // Final words followed by this much silence on the recognition clock close a unit.
  double pause_gap_s = 0.6;
  // Besides sentence ends, commit at clause boundaries once a stretch is long enough, the way a
  // simultaneous interpreter would (UnitPolicy). A session keeps the choice in force when it started.
  bool clause_commits = false;
  std::size_t clause_min_words = 8;
  double clause_min_s = 3.0;
  double clause_pause_s = 0.3;
  // Service times, as a real service would take them: before a transcript event is answered, before
  // a translation is answered, and before the first speech bytes leave (the headers go at once).
  std::chrono::milliseconds decision_delay{0};
  std::chrono::milliseconds translation_delay{0};
  std::chrono::milliseconds speech_first_bytes_delay{0};
};

// The hosted brain endpoints (session start, transcript events with a decision policy, translation,
// speech streaming, usage finalize), each behind a valid access token and a fault key
// ("brain.start", "brain.event", "brain.translate", "brain.tts", "brain.finalize"), plus test
// controls under /__admin/brain.
//
// Decision policy: a transcript event commits a unit ("u-1", "u-2", ... numbered across the
// instance's sessions, so an id never comes twice) when all its
// words are final, at least one of them is newer than the last committed word, and either the text
// ends a sentence (. ? !) or `audioClock` lies at least `pause_gap_s` past the last word's end; in a
// session started with `clause_commits`, also at a clause boundary of a long enough stretch, interim
// words included (next_unit() in unit_decisions.h).
// Translation is "[<targetLanguage>] <text>"; speech is synthesize_speech() of the text.
void register_brain_routes(httplib::Server& server, CloudState& state);

// Options of one instance; safe from any thread, applied to the next request.
void set_brain_options(CloudState& state, const BrainStandInOptions& options);
BrainStandInOptions brain_options(CloudState& state);

// What the brain endpoints received, oldest first, optionally only one endpoint key. Each record:
// {"endpoint", "method", "path", "sessionId", "headers" (the bearer token replaced by
// "<redacted>"), "tokenPresent", "body" (parsed JSON, or the raw text when it is not JSON)}.
std::vector<nlohmann::json> brain_requests(CloudState& state, const std::string& endpoint = "");
void clear_brain_requests(CloudState& state);

// Translations answered since the instance started, over all its sessions. Unlike the request
// records, which keep only the newest 5000, these counts cover the instance's whole life.
long brain_translations(CloudState& state);
// Units committed by transcript events since the instance started, over all its sessions.
long brain_units_committed(CloudState& state);
// Brain sessions started since the instance started.
long brain_sessions_started(CloudState& state);
// Ids of the brain sessions started and not yet finalized.
std::vector<std::string> brain_sessions_open(CloudState& state);

// TLS handshakes the instance's server has completed (every new client connection makes one).
long tls_handshakes(CloudState& state);

}  // namespace localcloud
