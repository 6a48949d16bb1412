/*
 * Serves the hosted account endpoints: user status, recognition tokens, the custom voice, account
 * changes and the desktop update policy, plus admin routes that steer and inspect them. A public
 * route first records the request, then lets a registered fault answer, and after that checks the
 * user, except for the update policy, which needs no token. Users live in CloudState; the request
 * log, voice deadlines, voice delay and policy live in its JSON extensions under "hostedAccount".
 * Both sit behind the same non-recursive lock, so a with_lock callback must not call a CloudState
 * member that locks.
 */
#include "hosted/account_routes.h"

#include <algorithm>
#include <cstdint>

#include <openssl/evp.h>

#include "common/http_helpers.h"
#include "common/text.h"
#include "hosted/hosted_engines.h"
#include "hosted/pitch_estimator.h"
#include "recognition/recognition_tokens.h"

namespace localcloud {
namespace {

using nlohmann::json;

// Bounds the request log; beyond this the oldest record is dropped.
constexpr std::size_t kMaxAccountRequests = 1000;
constexpr std::int64_t kDefaultVoiceDelayMs = 1500;
constexpr std::int64_t kMaxRecognitionTtlS = 3600;

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Fills in whatever is missing, so callers can index the fields without checking. Call it inside
// with_lock and do not keep the reference afterwards, since other threads change the same JSON.
json& hosted_ext(json& ext) {
  json& hosted = ext["hostedAccount"];
  if (!hosted.is_object()) hosted = json::object();
  if (!hosted.contains("requests")) hosted["requests"] = json::array();
  if (!hosted.contains("voiceReadyAt")) hosted["voiceReadyAt"] = json::object();
  if (!hosted.contains("voiceDelayMs")) hosted["voiceDelayMs"] = kDefaultVoiceDelayMs;
  if (!hosted.contains("updatePolicy")) hosted["updatePolicy"] = nullptr;
  return hosted;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0xAF becomes "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The record is built before the lock is taken, which keeps the locked part to a push and a trim.
// The Authorization value is replaced whatever the case of its name, and tokenPresent still tells
// whether a bearer token came. A header sent more than once keeps just the last value visited.
void record_request(CloudState& state, const httplib::Request& req, json form = nullptr) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    headers[name] = ascii_lower(name) == "authorization" ? "<redacted>" : value;
  }
  json record{{"method", req.method},
              {"path", req.target},
              {"tokenPresent", !bearer_token(req).empty()},
              {"headers", std::move(headers)},
              {"form", std::move(form)}};
  state.with_lock([&](json& ext) {
    json& requests = hosted_ext(ext)["requests"];
    requests.push_back(std::move(record));
    if (requests.size() > kMaxAccountRequests) requests.erase(requests.begin());
  });
}

// Moves a created voice from "processing" to "ready" once its delay has passed.
void settle_voice(CloudState& state, const CloudUser& user) {
  if (user.voice_status != "processing") return;
  // Finding the deadline and erasing it happen under one lock, so of several requests arriving
  // together just one gets true. A user put in "processing" without a deadline stays there.
  const bool due = state.with_lock([&](json& ext) {
    json& ready_at = hosted_ext(ext)["voiceReadyAt"];
    if (!ready_at.contains(user.id)) return false;
    if (ready_at[user.id].get<std::int64_t>() > unix_now_ms()) return false;
    ready_at.erase(user.id);
    return true;
  });
  if (due) {
    // Runs after with_lock has returned, because update_user takes the same lock. The status is
    // tested again since the voice may have been deleted or replaced between the two locks.
    state.update_user(user.id, [](CloudUser& u) {
      if (u.voice_status == "processing") u.voice_status = "ready";
    });
  }
}

// Built from the first 8 characters of the user id, so the same user gets the same voice id each
// time: "3f9a1c2e77" gives "voice_3f9a1c2e".
std::string voice_id_of(const CloudUser& user) { return "voice_" + user.id.substr(0, 8); }

json custom_voice_of(const CloudUser& user) {
  const std::string& status = user.voice_status;
  const bool exists = status != "none";
  const bool ready = status == "ready";
  const bool can_use = ready && user.voice_enabled;
  json block_reason = nullptr;
  // The first match wins, so a voice that is both processing and disabled reports
  // "voice_processing". The reason stays null for a ready, enabled voice.
  if (!exists) block_reason = "missing_voice";
  else if (status == "processing") block_reason = "voice_processing";
  else if (status == "failed") block_reason = "voice_failed";
  else if (!user.voice_enabled) block_reason = "voice_disabled";
  json voice{{"status", status},   {"ui_state", status},
             {"available", ready}, {"enabled", exists && user.voice_enabled},
             {"can_use", can_use}, {"block_reason", block_reason}};
  if (exists) {
    voice["voice_id"] = voice_id_of(user);
    voice["provider_voice_id"] = "prov_" + voice_id_of(user);
    voice["cartesia_voice_id"] = "cart_" + voice_id_of(user);
  }
  return voice;
}

json user_status_of(const CloudUser& user) {
  json status{{"ok", true},         {"email", user.email},
              {"user_id", user.id}, {"status_verified", user.status_verified},
              {"plan", "standard"}, {"custom_voice", custom_voice_of(user)}};
  json raw{{"account", {{"id", user.id}, {"email_confirmed", user.email_confirmed}}}};
  // Without a voice these keys are left out altogether, not sent as null.
  if (user.voice_status != "none") {
    status["voiceId"] = voice_id_of(user);
    raw["voice_id"] = voice_id_of(user);
    raw["elevenlabs_voice_id"] = "el_" + voice_id_of(user);
  }
  status["raw"] = std::move(raw);
  return status;
}

// A sample that announces its own length (RIFF/WAV) must have arrived with exactly that length.
bool sample_complete(const std::string& content) {
  if (content.empty()) return false;
  // Content that is too short for a RIFF header, or is in another format, announces no length to
  // compare and counts as complete.
  if (content.size() < 12 || content.compare(0, 4, "RIFF") != 0) return true;
  const auto* b = reinterpret_cast<const unsigned char*>(content.data());
  const std::uint64_t declared = static_cast<std::uint64_t>(b[4]) | (static_cast<std::uint64_t>(b[5]) << 8) |
                                 (static_cast<std::uint64_t>(b[6]) << 16) | (static_cast<std::uint64_t>(b[7]) << 24);
  // The RIFF size is little-endian and leaves out the 8 bytes of tag and size field: a 1044-byte
  // file declares 1036. The 64-bit sum cannot wrap even for the largest 32-bit size.
  return declared + 8 == content.size();
}

// Parsing without exceptions gives a discarded value on bad input. That, like an array or a
// number, becomes an empty object, so handlers treat it as missing fields.
json parse_object(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// Runs the fault for `endpoint`; true when the fault already answered.
bool faulted(CloudState& state, const std::string& endpoint, httplib::Response& res, int& forced) {
  return apply_fault(state, endpoint, res, forced);
}

// A status forced by a fault replaces the route's own, for errors as well as successes, while the
// body stays the same.
void reply(httplib::Response& res, const json& body, int status, int forced) {
  json_reply(res, body, forced != 0 ? forced : status);
}

}  // namespace

// Affects voices created from now on. One already processing keeps its deadline, which was stored
// as a fixed time.
void set_voice_processing_delay(CloudState& state, std::chrono::milliseconds delay) {
  state.with_lock([&](json& ext) { hosted_ext(ext)["voiceDelayMs"] = delay.count(); });
}

// A null policy makes the policy route answer 204 again.
void set_update_policy(CloudState& state, const json& policy) {
  state.with_lock([&](json& ext) { hosted_ext(ext)["updatePolicy"] = policy; });
}

// Returns copies, so the caller can read them after the lock is released.
std::vector<json> account_requests(CloudState& state) {
  return state.with_lock([](json& ext) {
    const json& requests = hosted_ext(ext)["requests"];
    return std::vector<json>(requests.begin(), requests.end());
  });
}

void clear_account_requests(CloudState& state) {
  state.with_lock([](json& ext) { hosted_ext(ext)["requests"] = json::array(); });
}

void register_account_routes(httplib::Server& server, CloudState& state) {
  server.Get("/api/user/status", [&state](const httplib::Request& req, httplib::Response& res) {
    // Recorded before the fault and the token check, so requests that end in either still show up
    // in the log.
    record_request(state, req);
    int forced = 0;
    if (faulted(state, "user.status", res, forced)) return;
    auto user = require_user(state, req, res);
    if (!user) return;
    settle_voice(state, *user);
    // The user held here is a copy from before settle_voice, so it is read again to show a voice
    // that has just become ready. An account deleted in between gets the same 401 as a bad token.
    user = state.user_by_id(user->id);
    if (!user) return json_reply(res, {{"ok", false}, {"error", "Unauthorized"}, {"code", "unauthorized"}}, 401);
    if (user->status_error) {
      return reply(res, {{"ok", false}, {"error", "Account status is temporarily unavailable"}}, 503, forced);
    }
    reply(res, user_status_of(*user), 200, forced);
  });

  server.Post("/api/ai/deepgram-token", [&state](const httplib::Request& req, httplib::Response& res) {
    record_request(state, req);
    int forced = 0;
    if (faulted(state, "deepgram.token", res, forced)) return;
    const auto user = require_user(state, req, res);
    if (!user) return;
    const json body = parse_object(req.body);
    std::int64_t ttl = 900;
    if (body.contains("ttl_seconds") && body["ttl_seconds"].is_number_integer()) {
      // Out-of-range requests are pulled to the nearest limit: 0 becomes 1 and 7200 becomes 3600.
      // A missing or non-integer value keeps 900.
      ttl = std::clamp<std::int64_t>(body["ttl_seconds"].get<std::int64_t>(), 1, kMaxRecognitionTtlS);
    }
    const std::string token = "rt_" + random_hex(24);
    // The token is stored with an absolute expiry in Unix seconds, while the client is told the
    // lifetime in seconds.
    register_recognition_token(state, token, unix_now() + ttl);
    reply(res, {{"ok", true}, {"accessToken", token}, {"expiresIn", ttl}}, 200, forced);
  });

  server.Post("/api/custom-voice", [&state](const httplib::Request& req, httplib::Response& res) {
    json form = json::object();
    // Points into req.files and does not copy the audio, so it is valid just while the request is.
    const httplib::MultipartFormData* sample = nullptr;
    if (req.is_multipart_form_data()) {
      json fields = json::object();
      for (const auto& [name, part] : req.files) {
        // A part without a filename is a plain form field. Of the file parts just the first one
        // named "audio" is used.
        if (part.filename.empty()) {
          fields[name] = part.content;
        } else if (name == "audio" && !sample) {
          sample = &part;
        }
      }
      form["fields"] = fields;
      if (sample) {
        // The log gets the sample's size and SHA-256 in place of its bytes, enough to check that
        // the upload arrived unchanged.
        form["file"] = {{"name", "audio"},
                        {"filename", sample->filename},
                        {"contentType", sample->content_type},
                        {"bytes", sample->content.size()},
                        {"sha256", sha256_hex(sample->content)}};
      }
    } else {
      form["contentType"] = req.get_header_value("Content-Type");
      form["body"] = req.body;
    }
    record_request(state, req, form);
    int forced = 0;
    if (faulted(state, "voice.create", res, forced)) return;
    const auto user = require_user(state, req, res);
    if (!user) return;
    if (!sample) return reply(res, {{"ok", false}, {"error", "Voice sample is missing"}}, 400, forced);
    if (!sample_complete(sample->content)) {
      return reply(res, {{"ok", false}, {"error", "Voice sample is incomplete"}}, 400, forced);
    }
    // The speech stand-in speaks with the pitch of the voice it was given.
    const auto clip = read_wav(sample->content);
    // A sample that read_wav cannot read still creates a voice, but with no pitch.
    set_voice_pitch(state, user->id, clip ? estimate_pitch_hz(clip->samples, clip->sample_rate) : std::nullopt);
    // The delay is read and the deadline set under one lock, and the delay is returned so that the
    // status below follows the same value even if an admin request changes it meanwhile.
    const auto delay_ms = state.with_lock([&](json& ext) {
      json& hosted = hosted_ext(ext);
      const auto delay = hosted["voiceDelayMs"].get<std::int64_t>();
      hosted["voiceReadyAt"][user->id] = unix_now_ms() + delay;
      return delay;
    });
    // The deadline is already stored at this point, so a status request that sees "processing"
    // also finds when it ends. A delay of 0 skips that state and makes the voice ready at once.
    state.update_user(user->id, [delay_ms](CloudUser& u) {
      u.voice_status = delay_ms > 0 ? "processing" : "ready";
      u.voice_enabled = true;
    });
    const auto updated = state.user_by_id(user->id);
    json voice = custom_voice_of(*updated);
    reply(res,
          {{"ok", true},
           {"customVoice", voice},
           {"result",
            {{"status", voice["status"]}, {"bytes", sample->content.size()}, {"sha256", form["file"]["sha256"]}}}},
          200, forced);
  });

  server.Post("/api/custom-voice/enable", [&state](const httplib::Request& req, httplib::Response& res) {
    record_request(state, req, parse_object(req.body));
    int forced = 0;
    if (faulted(state, "voice.enable", res, forced)) return;
    const auto user = require_user(state, req, res);
    if (!user) return;
    const json body = parse_object(req.body);
    // Just a JSON boolean is accepted; 1 or "true" gets a 400 and changes nothing.
    if (!body.contains("enabled") || !body["enabled"].is_boolean()) {
      return reply(res, {{"ok", false}, {"error", "enabled must be true or false"}}, 400, forced);
    }
    // A voice that is processing or failed can still be switched; just a missing one is refused.
    if (user->voice_status == "none") {
      return reply(res, {{"ok", false}, {"error", "Create a personal voice first"}}, 404, forced);
    }
    const bool enabled = body["enabled"].get<bool>();
    state.update_user(user->id, [enabled](CloudUser& u) { u.voice_enabled = enabled; });
    reply(res, {{"ok", true}, {"customVoice", custom_voice_of(*state.user_by_id(user->id))}}, 200, forced);
  });

  server.Post("/api/custom-voice/delete", [&state](const httplib::Request& req, httplib::Response& res) {
    record_request(state, req);
    int forced = 0;
    if (faulted(state, "voice.delete", res, forced)) return;
    const auto user = require_user(state, req, res);
    if (!user) return;
    // Also answers success when there was no voice, so a repeated delete does no harm. Creating a
    // voice later turns voice_enabled back on.
    state.update_user(user->id, [](CloudUser& u) {
      u.voice_status = "none";
      u.voice_enabled = false;
    });
    // Removes a pending deadline as well, so it cannot settle a voice that comes later.
    state.with_lock([&](json& ext) { hosted_ext(ext)["voiceReadyAt"].erase(user->id); });
    reply(res, {{"ok", true}, {"deleted", true}}, 200, forced);
  });

  server.Post("/api/account/delete", [&state](const httplib::Request& req, httplib::Response& res) {
    record_request(state, req);
    int forced = 0;
    if (faulted(state, "account.delete", res, forced)) return;
    const auto user = require_user(state, req, res);
    if (!user) return;
    state.delete_user(user->id);
    reply(res, {{"ok", true}, {"message", "Your account was deleted"}}, 200, forced);
  });

  server.Post("/api/account/change-password", [&state](const httplib::Request& req, httplib::Response& res) {
    // Recorded without a form, so the passwords in the body stay out of the request log.
    record_request(state, req);
    int forced = 0;
    if (faulted(state, "account.password", res, forced)) return;
    const auto user = require_user(state, req, res);
    if (!user) return;
    const json body = parse_object(req.body);
    const std::string current = body.value("currentPassword", std::string());
    const std::string next = body.value("newPassword", std::string());
    // The checks run in a fixed order, each with its own message: current password missing,
    // current password wrong, new one too short. The stored password changes after all three pass.
    if (current.empty()) return reply(res, {{"ok", false}, {"error", "Enter your current password"}}, 400, forced);
    if (current != user->password) {
      return reply(res, {{"ok", false}, {"error", "Current password is incorrect"}}, 400, forced);
    }
    if (next.size() < 8) {
      return reply(res, {{"ok", false}, {"error", "New password must be at least 8 characters"}}, 400, forced);
    }
    state.update_user(user->id, [&next](CloudUser& u) { u.password = next; });
    reply(res, {{"ok", true}}, 200, forced);
  });

  // The three path segments must be present but do not affect the answer: one policy serves them
  // all. They can still be seen in the recorded path.
  server.Get(R"(/api/desktop/update-policy/([^/]+)/([^/]+)/([^/]+))",
             [&state](const httplib::Request& req, httplib::Response& res) {
    record_request(state, req);
    int forced = 0;
    if (faulted(state, "update.policy", res, forced)) return;
    const json policy = state.with_lock([](json& ext) { return hosted_ext(ext)["updatePolicy"]; });
    // No policy set means an empty answer, so the status is set directly and no JSON body is
    // written.
    if (policy.is_null()) {
      res.status = forced != 0 ? forced : 204;
      return;
    }
    reply(res, policy, 200, forced);
  });

  server.Put("/__admin/hosted/voice-delay", [&state](const httplib::Request& req, httplib::Response& res) {
    const json body = parse_object(req.body);
    if (!body.contains("delayMs") || !body["delayMs"].is_number_integer()) {
      return json_reply(res, {{"ok", false}, {"error", "delayMs expected"}}, 400);
    }
    // Negative delays are raised to 0, which makes new voices ready at once.
    set_voice_processing_delay(state, std::chrono::milliseconds(std::max<std::int64_t>(0, body["delayMs"])));
    json_reply(res, {{"ok", true}});
  });

  server.Put("/__admin/hosted/update-policy", [&state](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    // Unlike parse_object, this tells broken JSON from valid JSON that is not an object. A plain
    // null is accepted and removes the policy.
    if (body.is_discarded()) return json_reply(res, {{"ok", false}, {"error", "JSON expected"}}, 400);
    set_update_policy(state, body);
    json_reply(res, {{"ok", true}});
  });

  // The admin routes do not call record_request, so reading or clearing the log adds nothing to
  // it.
  server.Get("/__admin/hosted/requests", [&state](const httplib::Request&, httplib::Response& res) {
    json_reply(res, {{"ok", true}, {"requests", account_requests(state)}});
  });

  server.Delete("/__admin/hosted/requests", [&state](const httplib::Request&, httplib::Response& res) {
    clear_account_requests(state);
    json_reply(res, {{"ok", true}});
  });
}

}  // namespace localcloud
