/*
 * Serves the brain session endpoints: start a session, turn transcript events into translation
 * units, translate text, stream speech, and finalize. Each session route goes through
 * brain_endpoint, which logs the request, applies any fault and requires a user; the handler then
 * checks the body and reaches the session through with_session. Sessions, counters, options and
 * the request log live in one "brain" JSON object inside CloudState, touched under its lock, while
 * sleeps, translation and synthesis run outside it. A session must be started before the other
 * calls and refuses them once finalized. Admin routes and the plain functions read or reset the
 * same object.
 */
#include "hosted/brain_routes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <openssl/ssl.h>

#include "common/http_helpers.h"
#include "hosted/hosted_engines.h"
#include "hosted/speech_synth.h"
#include "hosted/unit_decisions.h"

namespace localcloud {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Cap on the request log: record_request drops the oldest entry when a push takes the list past
// this size.
constexpr std::size_t kMaxBrainRequests = 5000;
constexpr std::int64_t kSessionTtlS = 1800;

// Returns the "brain" object, filling in whatever is absent, so readers can call get<long>() on
// the counters without checking for them first. The reference points into the locked state, so use
// it only inside the with_lock callback that supplied `ext`.
json& brain_ext(json& ext) {
  json& brain = ext["brain"];
  if (!brain.is_object()) brain = json::object();
  if (!brain.contains("sessions")) brain["sessions"] = json::object();
  if (!brain.contains("requests")) brain["requests"] = json::array();
  if (!brain.contains("nextSession")) brain["nextSession"] = 1;
  if (!brain.contains("units")) brain["units"] = 0;
  if (!brain.contains("translations")) brain["translations"] = 0;
  if (!brain.contains("tlsHandshakes")) brain["tlsHandshakes"] = 0;
  return brain;
}

// Anything but an object gives the default options, and an absent key falls back on its own. A key
// with the wrong JSON type makes value() throw, which the admin route turns into a 400. Negative
// speeds and delays are raised to 0.
BrainStandInOptions options_from_json(const json& j) {
  BrainStandInOptions o;
  if (!j.is_object()) return o;
  // The floor of 4 bytes is one f32 sample. It also keeps the stream moving, since a chunk size of
  // 0 would write nothing and the offset would not advance.
  o.tts_chunk_bytes = std::max<std::size_t>(4, j.value("ttsChunkBytes", o.tts_chunk_bytes));
  o.tts_speed = std::max(0.0, j.value("ttsSpeed", o.tts_speed));
  o.pause_gap_s = j.value("pauseGapSeconds", o.pause_gap_s);
  o.clause_commits = j.value("clauseCommits", o.clause_commits);
  o.clause_min_words = j.value("clauseMinWords", o.clause_min_words);
  o.clause_min_s = j.value("clauseMinSeconds", o.clause_min_s);
  o.clause_pause_s = j.value("clausePauseSeconds", o.clause_pause_s);
  o.decision_delay = std::chrono::milliseconds(std::max(0L, j.value("decisionDelayMs", 0L)));
  o.translation_delay = std::chrono::milliseconds(std::max(0L, j.value("translationDelayMs", 0L)));
  o.speech_first_bytes_delay = std::chrono::milliseconds(std::max(0L, j.value("speechFirstBytesDelayMs", 0L)));
  return o;
}

// The key names must match those in options_from_json, because options are stored in this form and
// parsed back on each read. A key spelled differently on one side would silently revert to its
// default.
json options_to_json(const BrainStandInOptions& o) {
  return {{"ttsChunkBytes", o.tts_chunk_bytes},
          {"ttsSpeed", o.tts_speed},
          {"pauseGapSeconds", o.pause_gap_s},
          {"clauseCommits", o.clause_commits},
          {"clauseMinWords", o.clause_min_words},
          {"clauseMinSeconds", o.clause_min_s},
          {"clausePauseSeconds", o.clause_pause_s},
          {"decisionDelayMs", o.decision_delay.count()},
          {"translationDelayMs", o.translation_delay.count()},
          {"speechFirstBytesDelayMs", o.speech_first_bytes_delay.count()}};
}

// Looks at the first six characters without regard to case, so "BEARER abc" and "bearer abc" both
// match. The unsigned char parameter matters because tolower is undefined for negative values.
bool starts_with_bearer(const std::string& value) {
  if (value.size() < 6) return false;
  std::string scheme = value.substr(0, 6);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme == "bearer";
}

// Appends one entry to the request log. The entry is built before the lock is taken, so only the
// append and the trim run under it.
void record_request(CloudState& state, const std::string& endpoint, const httplib::Request& req,
                    const std::string& session_id) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    std::string shown = value;
    if (name == "Authorization" || name == "authorization") {
      // "Bearer abc" is logged as "Bearer <redacted>" and "Basic abc" as "<redacted>". A bearer
      // header without a token keeps its original text, which lets a test tell it from one that
      // carried a token.
      const std::string token = bearer_token(req);
      // Tokens stay out of the records; the scheme and whether a token followed are what tests need.
      if (starts_with_bearer(value) && !token.empty()) shown = value.substr(0, 6) + " <redacted>";
      else if (!starts_with_bearer(value)) shown = "<redacted>";
    }
    // Headers become object keys, so when a name is repeated with the same spelling the last value
    // remains.
    headers[name] = shown;
  }
  // Parsing with exceptions off yields a discarded value for malformed or empty input; the entry
  // then holds the raw body as a string instead of parsed JSON.
  json body = json::parse(req.body, nullptr, false);
  json entry = {
      {"endpoint", endpoint},
      {"method", req.method},
      {"path", req.path},
      {"sessionId", session_id},
      {"headers", headers},
      {"tokenPresent", !bearer_token(req).empty()},
      {"body", body.is_discarded() ? json(req.body) : body},
  };
  state.with_lock([&](json& ext) {
    json& requests = brain_ext(ext)["requests"];
    requests.push_back(std::move(entry));
    if (requests.size() > kMaxBrainRequests) requests.erase(requests.begin());
    return 0;
  });
}

// A JSON object body, or nullopt after answering 400.
std::optional<json> object_body(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  // A failed parse gives a discarded value, which is not an object either, so malformed, empty and
  // array bodies all end in the same 400.
  if (!body.is_object()) {
    json_reply(res, {{"ok", false}, {"error", "Request body must be a JSON object"}, {"code", "bad_request"}}, 400);
    return std::nullopt;
  }
  return body;
}

// The order of the tests matters: operator[] on a const json must not be given a missing key, and
// get<std::string>() throws on another type.
bool non_empty_string(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty();
}

void bad_request(httplib::Response& res, const std::string& what) {
  json_reply(res, {{"ok", false}, {"error", "Invalid request: " + what}, {"code", "bad_request"}}, 400);
}

// Runs `fn(session)` or `fn(session, brain)` on the caller's open session under the state lock;
// answers 404/409 otherwise.
template <typename Fn>
bool with_session(CloudState& state, const std::string& id, const CloudUser& user, httplib::Response& res, Fn fn) {
  // The outcome is noted under the lock and the error reply is written after it is released. A
  // session owned by another user gets the same 404 as an unknown id, and ownership is tested
  // before the finalized flag. The result is true only if `fn` was run; on false the response is
  // already filled in, so the caller must simply return.
  int status = 0;
  state.with_lock([&](json& ext) {
    json& brain = brain_ext(ext);
    json& sessions = brain["sessions"];
    if (!sessions.contains(id) || sessions[id].value("userId", std::string()) != user.id) {
      status = 404;
    } else if (sessions[id].value("finalized", false)) {
      // The invocability test is made at compile time, so a callback taking one argument and one
      // taking two can share this template; only the matching call is compiled.
      status = 409;
    } else if constexpr (std::is_invocable_v<Fn, json&, json&>) {
      fn(sessions[id], brain);
    } else {
      fn(sessions[id]);
    }
    return 0;
  });
  if (status == 404) json_reply(res, {{"ok", false}, {"error", "Brain session not found"}, {"code", "not_found"}}, 404);
  if (status == 409) {
    json_reply(res, {{"ok", false}, {"error", "Brain session is already finalized"}, {"code", "finalized"}}, 409);
  }
  return status == 0;
}

// Wraps an endpoint: records the request, applies its fault, requires a user, then runs `handler`.
template <typename Handler>
httplib::Server::Handler brain_endpoint(CloudState& state, std::string key, Handler handler) {
  // `state` is held by reference and must outlive the server's handlers, while the key and the
  // handler are copied into the closure.
  return [&state, key, handler](const httplib::Request& req, httplib::Response& res) {
    // A route without a capture group, such as session start, passes on an empty session id.
    const std::string session_id = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
    // Logging comes before the fault and the user check, so requests that are refused or faulted
    // appear in the log too.
    record_request(state, key, req, session_id);
    int forced_status = 0;
    // A true result ends the request here and the handler does not run. Otherwise `forced_status`
    // may have been set, and it is applied after the handler below.
    if (apply_fault(state, key, res, forced_status)) return;
    const auto user = require_user(state, req, res);
    if (!user) return;
    handler(req, res, *user, session_id);
    // This has to come last because handlers set their own status. The handler's body and its
    // changes to the session stand; only the status code is replaced.
    if (forced_status != 0) res.status = forced_status;
  };
}

// The decision for one transcript event of a session (under the state lock). Unit ids are numbered
// across the instance: a client that renews its session mid-stream must never see an id again.
json decide(json& brain, json& session, const json& event, const BrainStandInOptions& options) {
  // Copies the event, options and session into the plain structs that next_unit works on, then
  // writes the memory back only when a unit is committed. A wait therefore leaves the stored
  // session fields as they were.
  const json wait = {{"type", "wait"}};
  UnitEvent facts;
  facts.is_final = event.value("isFinal", false);
  facts.text = event.value("transcriptText", std::string());
  facts.audio_clock = event.value("audioClock", 0.0);
  // The event is const, so the key must exist; the transcript-event route has already checked that
  // it is an array whose entries each have a string text.
  const json& words = event["words"];
  // Timing counts only if there is at least one word and each has a numeric end. A single word
  // without one leaves facts.words empty, and next_unit gets just the text and the audio clock.
  facts.timed = !words.empty();
  for (const auto& w : words) facts.timed = facts.timed && w.contains("end") && w["end"].is_number();
  if (facts.timed) {
    for (const auto& w : words) {
      const double end = w["end"].get<double>();
      // A word without a numeric start is given zero length: {"text":"hi","end":1.2} becomes start
      // 1.2, end 1.2.
      const double start = w.contains("start") && w["start"].is_number() ? w["start"].get<double>() : end;
      facts.words.push_back({w.value("text", std::string()), start, end});
    }
  }
  UnitPolicy policy;
  policy.pause_gap_s = options.pause_gap_s;
  // The clause switch was copied into the session at its start, whereas the thresholds around it
  // come from the current options. Changing options mid-session thus moves the thresholds but does
  // not turn clauses on or off.
  policy.clauses = session.value("clauseCommits", false);
  policy.clause_min_words = options.clause_min_words;
  policy.clause_min_s = options.clause_min_s;
  policy.clause_pause_s = options.clause_pause_s;
  UnitMemory memory;
  // Session start writes committedEnd as -1.0 but none of the carry fields, so their defaults here
  // apply until the first commit stores them.
  memory.committed_end = session.value("committedEnd", -1.0);
  memory.carry = session.value("carry", std::string());
  memory.carry_start = session.value("carryStart", 0.0);
  memory.carry_words = session.value("carryWords", std::size_t{0});

  const std::optional<std::string> text = next_unit(facts, policy, memory);
  if (!text) return wait;
  session["committedEnd"] = memory.committed_end;
  session["carry"] = memory.carry;
  session["carryStart"] = memory.carry_start;
  session["carryWords"] = memory.carry_words;
  session["units"] = session.value("units", 0) + 1;
  // Separate from the per-session count above: if one session commits "u-1", the next commit in
  // any session is "u-2".
  const long unit = brain["units"].get<long>() + 1;
  brain["units"] = unit;
  return {{"type", "commit_translation_unit"}, {"unitId", "u-" + std::to_string(unit)}, {"text", *text}};
}

int handshake_state_index() {
  // The static is initialised once, even with concurrent callers, so the code that stores the
  // CloudState pointer and the callback that reads it use the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this at many points of a connection, with `where` as a bit mask. Only calls with
// the handshake-done bit are counted; the rest return before the lock is taken.
void on_handshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* state = static_cast<CloudState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), handshake_state_index()));
  if (!state) return;
  state->with_lock([](json& ext) {
    json& brain = brain_ext(ext);
    brain["tlsHandshakes"] = brain["tlsHandshakes"].get<long>() + 1;
    return 0;
  });
}

// On a plain HTTP server the cast gives null and the handshake counter stays at 0. The context
// keeps a raw pointer to `state`, which must outlive it, and the pointer is stored before the
// callback that needs it is installed.
void count_handshakes(httplib::Server& server, CloudState& state) {
  auto* tls = dynamic_cast<httplib::SSLServer*>(&server);
  if (!tls || !tls->ssl_context()) return;
  SSL_CTX_set_ex_data(tls->ssl_context(), handshake_state_index(), &state);
  SSL_CTX_set_info_callback(tls->ssl_context(), on_handshake);
}

}  // namespace

// Replaces the whole stored set. Values are kept as given here; the limits in options_from_json
// take effect when brain_options reads them back.
void set_brain_options(CloudState& state, const BrainStandInOptions& options) {
  state.with_lock([&](json& ext) {
    brain_ext(ext)["options"] = options_to_json(options);
    return 0;
  });
}

// Before any options are set the lookup yields null, which parses to the defaults. Handlers call
// this per request, so a change reaches later requests without registering routes again.
BrainStandInOptions brain_options(CloudState& state) {
  return state.with_lock([](json& ext) { return options_from_json(brain_ext(ext).value("options", json())); });
}

// `endpoint` is the fault key, such as "brain.tts", not the URL path, and an empty string selects
// all entries. Entries are copied, so the result stays usable after the lock is released.
std::vector<json> brain_requests(CloudState& state, const std::string& endpoint) {
  return state.with_lock([&](json& ext) {
    std::vector<json> out;
    for (const auto& r : brain_ext(ext)["requests"]) {
      if (endpoint.empty() || r["endpoint"] == endpoint) out.push_back(r);
    }
    return out;
  });
}

void clear_brain_requests(CloudState& state) {
  state.with_lock([](json& ext) {
    brain_ext(ext)["requests"] = json::array();
    return 0;
  });
}

long brain_translations(CloudState& state) {
  return state.with_lock([](json& ext) { return brain_ext(ext)["translations"].get<long>(); });
}

long brain_units_committed(CloudState& state) {
  return state.with_lock([](json& ext) { return brain_ext(ext)["units"].get<long>(); });
}

// The counter holds the next number to hand out and begins at 1; after three starts it is 4,
// giving 3.
long brain_sessions_started(CloudState& state) {
  return state.with_lock([](json& ext) { return brain_ext(ext)["nextSession"].get<long>() - 1; });
}

// Goes by the finalized flag alone; expiresAt is not consulted.
std::vector<std::string> brain_sessions_open(CloudState& state) {
  return state.with_lock([](json& ext) {
    std::vector<std::string> open;
    for (const auto& [id, session] : brain_ext(ext)["sessions"].items()) {
      if (!session.value("finalized", false)) open.push_back(id);
    }
    return open;
  });
}

long tls_handshakes(CloudState& state) {
  return state.with_lock([](json& ext) { return brain_ext(ext)["tlsHandshakes"].get<long>(); });
}

void register_brain_routes(httplib::Server& server, CloudState& state) {
  count_handshakes(server, state);

  server.Post("/api/brain/session/start", brain_endpoint(state, "brain.start",
                                                         [&state](const httplib::Request& req, httplib::Response& res,
                                                                  const CloudUser& user, const std::string&) {
    auto body = object_body(req, res);
    if (!body) return;
    // Checked in this order and stopped at the first failure: a body with only "mode" is told that
    // sourceLanguage is required.
    for (const char* key : {"mode", "sourceLanguage", "targetLanguage", "platform"}) {
      if (!non_empty_string(*body, key)) return bad_request(res, std::string(key) + " is required");
    }
    const std::string quality = body->value("qualityPreference", std::string());
    if (quality != "faster" && quality != "higher_quality") {
      return bad_request(res, "qualityPreference must be \"faster\" or \"higher_quality\"");
    }
    // Unlike the four fields above, appVersion may be an empty string; it only has to be present
    // as a string.
    if (!body->contains("appVersion") || !(*body)["appVersion"].is_string()) {
      return bad_request(res, "appVersion is required");
    }
    // Absent keys default to null, which fails the type tests instead of throwing. The tests
    // short-circuit, so the positive-value checks at the end run only once both rates are known to
    // be integers.
    const json runtime = body->value("audioRuntime", json());
    if (!runtime.is_object() || !runtime.value("inputSampleRate", json()).is_number_integer() ||
        !runtime.value("outputSampleRate", json()).is_number_integer() ||
        !runtime.value("supportsVBCable", json()).is_boolean() || runtime["inputSampleRate"].get<long>() <= 0 ||
        runtime["outputSampleRate"].get<long>() <= 0) {
      return bad_request(res, "audioRuntime needs inputSampleRate, outputSampleRate and supportsVBCable");
    }
    const std::int64_t expires_at = unix_now() + kSessionTtlS;
    // brain_options takes the state lock itself, so it is called outside the with_lock block
    // below. The value is then fixed for the life of the session.
    const bool clause_commits = brain_options(state).clause_commits;
    const std::string id = state.with_lock([&](json& ext) {
      json& brain = brain_ext(ext);
      // Taking the number and inserting the session happen under one lock, so concurrent starts
      // cannot share a number. The first id looks like "brs-1-" followed by random hex.
      const int n = brain["nextSession"].get<int>();
      brain["nextSession"] = n + 1;
      std::string sid = "brs-" + std::to_string(n) + "-" + random_hex(6);
      // The full request is kept because the speech route falls back on its targetLanguage.
      // Finalize reads events, translations and ttsCharacters directly, so these must exist from
      // the start.
      brain["sessions"][sid] = {
          {"userId", user.id},
          {"mode", (*body)["mode"]},
          {"request", *body},
          {"units", 0},
          {"committedEnd", -1.0},
          {"events", 0},
          {"translations", 0},
          {"ttsCharacters", 0},
          {"finalized", false},
          {"expiresAt", expires_at},
          {"clauseCommits", clause_commits},
      };
      return sid;
    });
    json_reply(res, {{"ok", true}, {"sessionId", id}, {"expiresAt", expires_at}, {"expiresInSeconds", kSessionTtlS}});
              }));

  server.Post(R"(/api/brain/session/([^/]+)/transcript-event)",
              brain_endpoint(state, "brain.event",
                             [&state](const httplib::Request& req, httplib::Response& res, const CloudUser& user,
                                      const std::string& id) {
    auto event = object_body(req, res);
    if (!event) return;
    if (!event->value("transcriptText", json()).is_string()) {
      return bad_request(res, "transcriptText must be a string");
    }
    if (!event->value("isFinal", json()).is_boolean()) return bad_request(res, "isFinal must be a boolean");
    const json words = event->value("words", json());
    if (!words.is_array()) return bad_request(res, "words must be an array");
    // decide reads each text as a string, and value() would throw on another type, so such words
    // are turned away here.
    for (const auto& w : words) {
      if (!w.is_object() || !w.value("text", json()).is_string()) {
        return bad_request(res, "every word needs a text");
      }
    }
    const BrainStandInOptions options = brain_options(state);
    // Sleeps without the lock, so other requests go on meanwhile. The session is looked up
    // afterwards, which means a 404 or 409 is delayed as well.
    std::this_thread::sleep_for(options.decision_delay);
    json decision;
    // The event is counted even if the decision is to wait. Reading and updating the session
    // memory under one lock keeps two simultaneous events from both committing from the same
    // starting point.
    if (!with_session(state, id, user, res, [&](json& session, json& brain) {
          session["events"] = session.value("events", 0) + 1;
          decision = decide(brain, session, *event, options);
        })) {
      return;
    }
    json_reply(res, {{"ok", true}, {"decision", decision}});
              }));

  server.Post(R"(/api/brain/session/([^/]+)/translate)",
              brain_endpoint(state, "brain.translate",
                             [&state](const httplib::Request& req, httplib::Response& res, const CloudUser& user,
                                      const std::string& id) {
    auto body = object_body(req, res);
    if (!body) return;
    if (!non_empty_string(*body, "text")) return bad_request(res, "text is required");
    if (!non_empty_string(*body, "targetLanguage")) return bad_request(res, "targetLanguage is required");
    // Counts the translation for the session and for the instance before any work is done, and
    // refuses an unknown or finalized session at the same point.
    if (!with_session(state, id, user, res, [](json& session, json& brain) {
          session["translations"] = session.value("translations", 0) + 1;
          brain["translations"] = brain["translations"].get<long>() + 1;
        })) {
      return;
    }
    // The source language is optional: if absent or not a string it is passed on as an empty
    // string rather than answered with 400.
    const std::string source = body->value("sourceLanguage", json()).is_string()
                                   ? (*body)["sourceLanguage"].get<std::string>()
                                   : std::string();
    const Translated translated =
        translate_text(state, source, (*body)["targetLanguage"].get<std::string>(), (*body)["text"].get<std::string>());
    // The delay comes on top of the time translate_text took.
    std::this_thread::sleep_for(brain_options(state).translation_delay);
    json_reply(res, {{"ok", true}, {"translatedText", translated.text}});
              }));

  server.Post(R"(/api/brain/session/([^/]+)/tts/stream)",
              brain_endpoint(state, "brain.tts",
                             [&state](const httplib::Request& req, httplib::Response& res, const CloudUser& user,
                                      const std::string& id) {
    auto body = object_body(req, res);
    if (!body) return;
    if (!non_empty_string(*body, "text")) return bad_request(res, "text is required");
    const std::string text = (*body)["text"].get<std::string>();
    std::string language =
        non_empty_string(*body, "targetLanguage") ? (*body)["targetLanguage"].get<std::string>() : std::string();
    // text.size() counts bytes, so "é" in UTF-8 adds 2. The language fallback is read here because
    // the session may only be touched under the lock; session start made sure that targetLanguage
    // is not empty.
    if (!with_session(state, id, user, res, [&](json& session) {
          session["ttsCharacters"] = session.value("ttsCharacters", 0) + static_cast<int>(text.size());
          if (language.empty()) language = session["request"].value("targetLanguage", std::string());
        })) {
      return;
    }
    const BrainStandInOptions options = brain_options(state);
    // The complete audio is made before the reply begins, which is how the content length can be
    // given below.
    Speech speech = speak_text(state, user.id, text, language);
    // The provider runs after this handler has returned, so the audio and start time are held by
    // shared pointers captured by value. Sharing `started` also lets the non-mutable lambda set it
    // and keeps copies of the lambda on one clock.
    auto pcm = std::make_shared<const std::string>(std::move(speech.pcm));
    auto started = std::make_shared<std::optional<Clock::time_point>>();
    res.status = 200;
    res.set_header("X-Speech-Engine", speech.engine);
    res.set_header("X-Audio-Format", "f32le");
    res.set_header("X-Sample-Rate", std::to_string(kSpeechSampleRate));
    // httplib calls the provider repeatedly, with the offset advanced by what was written, until
    // the full size is sent. Returning false aborts the response.
    res.set_content_provider(pcm->size(), "application/octet-stream",
                             [pcm, started, options](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      // On the first call only, holds back the first bytes in naps of at most 20 ms, so a client
      // that hangs up is noticed quickly. The clock starts after this wait, so the delay does not
      // eat into the pacing below.
      if (!*started) {
        const auto first_bytes_due = Clock::now() + options.speech_first_bytes_delay;
        while (Clock::now() < first_bytes_due) {
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(
              std::min<Clock::duration>(first_bytes_due - Clock::now(), std::chrono::milliseconds(20)));
        }
        *started = Clock::now();
      }
      if (options.tts_speed > 0.0) {
        // Each piece leaves when the audio before it would have finished playing.
        const double audio_s = static_cast<double>(offset) / 4.0 / kSpeechSampleRate;
        // With 4 bytes per sample, an offset of 4 * kSpeechSampleRate bytes is 1 s of audio; at
        // speed 2 that piece is due 0.5 s after the start. Speed 0 skips pacing and also avoids
        // dividing by zero.
        const auto due = **started + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(audio_s / options.tts_speed));
        while (Clock::now() < due) {
          if (!sink.is_writable()) return false;
          std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(20)));
        }
      }
      // `length` is what remains, so the last piece may be short: with 4096-byte chunks and 1000
      // bytes left, 1000 are sent.
      const std::size_t n = std::min(options.tts_chunk_bytes, length);
      return sink.write(pcm->data() + offset, n);
    });
              }));

  server.Post(R"(/api/brain/session/([^/]+)/usage/finalize)",
              brain_endpoint(state, "brain.finalize",
                             [&state](const httplib::Request& req, httplib::Response& res, const CloudUser& user,
                                      const std::string& id) {
    // The body's content is not used, but it must still be a JSON object, so an empty body gets
    // 400 while {} is accepted.
    auto body = object_body(req, res);
    if (!body) return;
    json usage;
    // Setting the flag and reading the totals under one lock means no later call can add to the
    // reported usage. A second finalize gets 409 from with_session.
    if (!with_session(state, id, user, res, [&](json& session) {
          session["finalized"] = true;
          usage = {{"events", session["events"]},
                   {"translations", session["translations"]},
                   {"ttsCharacters", session["ttsCharacters"]}};
        })) {
      return;
    }
    json_reply(res, {{"ok", true}, {"sessionId", id}, {"usage", usage}});
              }));

  // The admin routes do not go through brain_endpoint, so they are neither logged nor subject to
  // faults. Without an "endpoint" parameter the filter is empty and the whole log is returned.
  server.Get("/__admin/brain/requests", [&state](const httplib::Request& req, httplib::Response& res) {
    json list = json::array();
    for (auto& r : brain_requests(state, req.get_param_value("endpoint"))) list.push_back(std::move(r));
    json_reply(res, {{"ok", true}, {"requests", list}});
  });
  server.Delete("/__admin/brain/requests", [&state](const httplib::Request&, httplib::Response& res) {
    clear_brain_requests(state);
    json_reply(res, {{"ok", true}});
  });
  server.Get("/__admin/brain/options", [&state](const httplib::Request&, httplib::Response& res) {
    json_reply(res, {{"ok", true}, {"options", options_to_json(brain_options(state))}});
  });
  // POST /__admin/brain/options {"ttsChunkBytes":..,"ttsSpeed":..,"pauseGapSeconds":..,"clauseCommits":..,
  // "clauseMinWords":..,"clauseMinSeconds":..,"clausePauseSeconds":..,"decisionDelayMs":..,
  // "translationDelayMs":..,"speechFirstBytesDelayMs":..}; absent keys keep defaults.
  server.Post("/__admin/brain/options", [&state](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return json_reply(res, {{"ok", false}, {"error", "JSON object expected"}}, 400);
    // A value of the wrong type throws while the options are being parsed, before anything is
    // stored, so a rejected request leaves the previous options in force.
    try {
      // The new set is not merged with the old one: posting {"ttsSpeed":2} also returns a delay
      // set earlier to its default.
      set_brain_options(state, options_from_json(body));
    } catch (const json::exception& e) {
      return json_reply(res, {{"ok", false}, {"error", e.what()}}, 400);
    }
    // Reads the options back, so the caller sees the values after limits, for example
    // ttsChunkBytes 4 when 1 was sent.
    json_reply(res, {{"ok", true}, {"options", options_to_json(brain_options(state))}});
  });
  server.Get("/__admin/brain/stats", [&state](const httplib::Request&, httplib::Response& res) {
    json_reply(res, {{"ok", true}, {"tlsHandshakes", tls_handshakes(state)}});
  });
}

}  // namespace localcloud
