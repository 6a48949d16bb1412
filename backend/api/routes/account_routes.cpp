#include "api/routes/account_routes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "api/frame/multipart_form.h"
#include "api/hosted/hosted_proxy.h"
#include "api/routes/audio_devices.h"
#include "api/state/language_options.h"
#include "api/state/settings_state.h"
#include "engine/net/hosted_headers.h"
#include "engine/net/percent_encoding.h"
#include "engine/support/json_depth.h"
#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

constexpr const char* kVoiceUnavailable = "Personal voice service is temporarily unavailable";
constexpr const char* kVoiceStates[] = {"ready", "processing", "failed", "none", "error", "unverified"};

// Whether a hosted value counts as present: null, false, 0, "" and empty containers do not.
bool is_empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

bool is_true(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void erase_private_keys(Json& object) {
  if (!object.is_object()) return;
  for (const char* key : PRIVATE_VOICE_KEYS) object.erase(key);
}

constexpr const char* kUnreadableUpload = "The voice sample upload could not be read";

// An incoming form: text fields in arrival order, and the voice sample's candidates.
struct VoiceForm {
  struct TextField {
    std::string name;
    std::string value;
    std::string content_type;  // the field's own media type, when it carried one
  };
  struct FilePart {
    std::string filename;
    std::string content_type;
    std::string content;
  };
  std::vector<TextField> fields;
  std::map<std::string, FilePart> candidates;  // first named file part of "audio", "file", "sample"

  [[nodiscard]] const FilePart* sample() const {
    for (const char* name : {"audio", "file", "sample"}) {
      if (auto it = candidates.find(name); it != candidates.end()) return &it->second;
    }
    return nullptr;
  }
};

bool is_url_encoded_form(const HttpRequest& req) {
  const std::string type = req.header("Content-Type");
  return engine::trim_ascii_space(engine::ascii_lower(type.substr(0, type.find(';')))) ==
         "application/x-www-form-urlencoded";
}

bool is_multipart_form(const HttpRequest& req) {
  return engine::ascii_lower(req.header("Content-Type")).rfind("multipart/form-data", 0) == 0;
}

// `a=1&b=2` into its fields, decoded, in order; a pair without "=" is a field with no value.
std::vector<VoiceForm::TextField> parse_url_encoded(const std::string& body) {
  std::vector<VoiceForm::TextField> fields;
  std::size_t at = 0;
  while (at <= body.size()) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string pair = body.substr(at, end - at);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      fields.push_back({net::percent_decode(pair.substr(0, eq), true),
                        eq == std::string::npos ? std::string() : net::percent_decode(pair.substr(eq + 1), true),
                        {}});
    }
    at = end + 1;
  }
  return fields;
}

// Reads the voice form while it arrives; each byte of the sample is stored once, in its part's
// buffer. A signed-out upload is read and dropped, so the connection stays usable.
class VoiceFormSink final : public BodySink {
 public:
  VoiceFormSink(const HttpRequest& req, bool keep)
      : keep_(keep), multipart_(is_multipart_form(req)), url_encoded_(is_url_encoded_form(req)) {
    if (keep_ && multipart_) {
      reader_.emplace(req.multipart_boundary(), [this](const MultipartReader::PartHead& part) { return open(part); },
                      [this](const char* data, std::size_t size) {
                        if (sink_) sink_->append(data, size);
                        return true;
                      });
    }
  }

  bool receive(const char* data, std::size_t size) override {
    if (!keep_) return true;
    if (reader_) return reader_->feed(data, size);
    if (url_encoded_) text_.append(data, size);
    return true;
  }

  // The form once the body has been read whole; none when it could not be read (cut short,
  // malformed multipart framing).
  std::optional<VoiceForm> take(bool body_whole) {
    if (!body_whole || (multipart_ && (!reader_ || !reader_->complete()))) return std::nullopt;
    if (url_encoded_ && !multipart_) form_.fields = parse_url_encoded(text_);
    return std::move(form_);
  }

 private:
  bool open(const MultipartReader::PartHead& part) {
    sink_ = nullptr;
    // A part with a file name is a file; anything else is a text field, whatever its media type.
    if (part.filename.empty()) {
      form_.fields.push_back({part.name, std::string(), part.content_type});
      sink_ = &form_.fields.back().value;
    } else if ((part.name == "audio" || part.name == "file" || part.name == "sample") &&
               !form_.candidates.count(part.name)) {
      auto& file = form_.candidates[part.name];
      file.filename = part.filename;
      file.content_type = part.content_type;
      sink_ = &file.content;
    }
    return true;
  }

  const bool keep_;
  const bool multipart_;
  const bool url_encoded_;
  VoiceForm form_;
  std::optional<MultipartReader> reader_;
  std::string* sink_ = nullptr;
  std::string text_;
};

void create_custom_voice(AppContext& ctx, HttpResponse& res, VoiceFormSink& upload, bool body_whole,
                         const RequestContext& rc) {
  if (!rc.has_token()) {
    json_response(res, Json{{"ok", false}, {"error", "Sign in to manage personal voice"}}, 401);
    return;
  }
  const std::optional<VoiceForm> read = upload.take(body_whole);
  if (!read) {
    json_response(res, Json{{"ok", false}, {"error", kUnreadableUpload}}, 400);
    return;
  }
  const VoiceForm& form = *read;

  net::HttpRequest request;
  request.method = "POST";
  const HostedEndpoint hosted = HostedEndpoint::of(ctx);
  request.url = net::join_url(hosted.base_url, "/api/custom-voice");
  request.headers = net::hosted_headers(hosted.app_version, rc.bearer_token);
  request.timeout = std::chrono::seconds(90);
  // The upload itself may take a while on a slow link; the whole call still ends.
  request.deadline = std::chrono::seconds(180);
  if (const auto* sample = form.sample()) {
    for (const auto& text : form.fields) {
      net::MultipartPart field;
      field.name = text.name;
      field.data = text.value;
      field.content_type = text.content_type;
      request.multipart.push_back(std::move(field));
    }
    net::MultipartPart file;
    file.name = "audio";
    file.filename = sample->filename;
    file.content_type = sample->content_type.empty() ? "application/octet-stream" : sample->content_type;
    file.size = sample->content.size();
    // The upload is streamed out of the one buffer it was read into.
    file.reader = [content = &sample->content, offset = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
      const std::size_t n = std::min(capacity, content->size() - offset);
      std::memcpy(buffer, content->data() + offset, n);
      offset += n;
      return n;
    };
    request.multipart.push_back(std::move(file));
  } else {
    std::string body;
    for (const auto& text : form.fields) {
      if (!body.empty()) body += '&';
      body += net::percent_encode(text.name) + "=" + net::percent_encode(text.value);
    }
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(body);
  }

  net::HttpResponse response;
  try {
    response = ctx.hosted_session->perform(request);
  } catch (...) {
    json_response(res, Json{{"ok", false}, {"error", kVoiceUnavailable}}, 502);
    return;
  }
  // A success without content passes on as it came.
  if (response.status == 204) {
    json_response(res, Json{{"ok", true}}, 204);
    return;
  }
  Json answer = engine::json_depth_within(response.body) ? Json::parse(response.body, nullptr, false)
                                                         : Json(Json::value_t::discarded);
  if (answer.is_discarded()) {
    json_response(res, Json{{"ok", false}, {"error", kVoiceUnavailable}}, 502);
    return;
  }
  json_response(res, answer, static_cast<int>(response.status));
}

}  // namespace

Json get_user_status_payload(AppContext& ctx, bool fresh, const std::string& token) {
  HostedCall call;
  call.method = "GET";
  call.timeout_s = 15;
  HostedResult result =
      hosted_request(ctx, fresh ? "/api/user/status?fresh=1" : "/api/user/status", token, std::move(call));
  if (result.status >= 400) {
    const auto error = result.body.find("error");
    return Json{{"isLoggedIn", !token.empty()},
                {"email", nullptr},
                {"status_verified", false},
                {"error", error != result.body.end() && error->is_string() ? *error : Json(nullptr)}};
  }
  Json status = std::move(result.body);
  status["isLoggedIn"] = true;
  if (!status.contains("status_verified")) status["status_verified"] = true;
  return status;
}

Json sanitize_user_status_for_desktop(const Json& status) {
  Json safe = status;
  erase_private_keys(safe);
  if (safe.is_object()) {
    if (auto it = safe.find("custom_voice"); it != safe.end()) erase_private_keys(*it);
    if (auto it = safe.find("raw"); it != safe.end()) erase_private_keys(*it);
  }
  return safe;
}

Json get_custom_voice_from_status(const Json& status) {
  Json voice = Json::object();
  if (status.is_object()) {
    if (auto it = status.find("custom_voice"); it != status.end() && it->is_object()) voice = *it;
  }
  std::string raw_state;
  for (const char* key : {"ui_state", "uiState", "status"}) {
    if (auto it = voice.find(key); it != voice.end() && !is_empty_value(*it)) {
      raw_state = engine::ascii_lower(value_text(*it));
      break;
    }
  }
  std::string state;
  if (std::find(std::begin(kVoiceStates), std::end(kVoiceStates), raw_state) != std::end(kVoiceStates)) {
    state = raw_state;
  }
  const bool ready = is_true(voice, "can_use") && state == "ready";
  if (state.empty()) state = is_true(voice, "available") || is_true(voice, "enabled") ? "unverified" : "none";

  Json block_reason = nullptr;
  if (!ready) {
    const auto it = voice.find("block_reason");
    block_reason = it != voice.end() && !is_empty_value(*it) ? *it : Json("missing_voice");
  }
  return Json{{"available", ready}, {"enabled", ready},  {"can_use", ready},           {"status", state},
              {"ui_state", state},  {"uiState", state},  {"block_reason", block_reason}};
}

std::optional<std::string> can_start(AppContext& ctx, const std::string& token) {
  const Json status = get_user_status_payload(ctx, true, token);
  if (auto it = status.find("error"); it != status.end() && !is_empty_value(*it)) {
    return "Could not verify your account. Try again.";
  }
  if (!is_true(status, "status_verified")) return "Please sign in again";
  if (!get_custom_voice_from_status(status).value("can_use", false)) return "Personal voice is required";
  return std::nullopt;
}

std::string preview_state_for(const Json& session_status) {
  if (!session_status.value("running", false)) return "quick_expanded";
  const auto mode = session_status.find("mode");
  return mode != session_status.end() && *mode == "broadcasting" ? "broadcasting" : "testing";
}

std::string get_preview_state(AppContext& ctx) { return preview_state_for(ctx.sessions.get_session_status_payload()); }

Json get_app_state_payload(AppContext& ctx, bool fresh, const std::string& token) {
  const TranslationSettings settings = ctx.settings->copy();
  Json devices = AudioDeviceLister(ctx.audio).list(settings);
  Json user_status =
      !token.empty() ? get_user_status_payload(ctx, fresh, token) : Json{{"isLoggedIn", false}, {"email", nullptr}};
  Json custom_voice = get_custom_voice_from_status(user_status);
  Json session_status = ctx.sessions.get_session_status_payload();
  const std::string preview = preview_state_for(session_status);

  Json onboarding{
      {"scenario", devices.value("virtualAudioInstalled", false) ? "ready" : "not_ready"},
      {"virtualAudioInstalled", devices.value("virtualAudioInstalled", false)},
      {"hasMicrophone", devices.value("hasMicrophone", false)},
      {"hasSpeaker", devices.value("hasSpeaker", false)},
      {"devicesReady", true},
  };
  Json email = user_status.is_object() && user_status.contains("email") ? user_status["email"] : Json(nullptr);
  return Json{
      {"screen", "main"},
      {"previewState", preview},
      {"settings", settings.to_json()},
      {"settingsOptions", current_language_options(ctx)},
      {"audioDevices", std::move(devices)},
      {"onboarding", std::move(onboarding)},
      {"userStatus", sanitize_user_status_for_desktop(user_status)},
      {"user", Json{{"email", std::move(email)}}},
      {"customVoice", std::move(custom_voice)},
      {"sessionStatus", std::move(session_status)},
      {"translationLog", ctx.sessions.get_translation_log_payload()},
      {"runtime", Json{{"mode", "brain"}, {"segmentation", "brain"}}},
  };
}

void register_account_routes(ApiServer& server, AppContext& ctx) {
  using Req = HttpRequest;
  using Res = HttpResponse;
  server.get("/api/app-state", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    json_response(res, get_app_state_payload(ctx, query_flag(req, "fresh"), rc.bearer_token));
  });

  server.get("/api/user/status", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    json_response(res, sanitize_user_status_for_desktop(
                           get_user_status_payload(ctx, query_flag(req, "fresh"), rc.bearer_token)));
  });

  server.get("/api/custom-voice/status", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    json_response(res, get_custom_voice_from_status(get_user_status_payload(ctx, false, rc.bearer_token)));
  });

  server.get("/api/custom-voice", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    json_response(res, Json{{"ok", true},
                            {"customVoice", get_custom_voice_from_status(
                                                get_user_status_payload(ctx, false, rc.bearer_token))}});
  });

  StreamedRoute voice_upload;
  voice_upload.open = [](const Req& req, const RequestContext& rc) -> std::unique_ptr<BodySink> {
    return std::make_unique<VoiceFormSink>(req, rc.has_token());
  };
  voice_upload.finish = [&ctx](const Req&, Res& res, BodySink& sink, bool body_whole, const RequestContext& rc) {
    create_custom_voice(ctx, res, static_cast<VoiceFormSink&>(sink), body_whole, rc);
  };
  server.post_streamed("/api/custom-voice", std::move(voice_upload));

  server.post("/api/custom-voice/enable", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    proxy_post(ctx, req, res, rc, "/api/custom-voice/enable", 30);
  });

  server.post("/api/custom-voice/delete", [&ctx](const Req&, Res& res, const RequestContext& rc) {
    HostedCall call;
    call.timeout_s = 30;
    HostedResult result = hosted_request(ctx, "/api/custom-voice/delete", rc.bearer_token, std::move(call));
    if (result.status >= 200 && result.status < 300) {
      Json state = get_app_state_payload(ctx, true, rc.bearer_token);
      result.body["customVoice"] = state["customVoice"];
      result.body["state"] = std::move(state);
      // The answer now carries the refreshed state, which a 204 could not.
      if (result.status == 204) result.status = 200;
    }
    json_response(res, result.body, result.status);
  });

  server.post("/api/account/delete", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    proxy_post(ctx, req, res, rc, "/api/account/delete", 60);
  });

  server.post("/api/account/change-password", [&ctx](const Req& req, Res& res, const RequestContext& rc) {
    proxy_post(ctx, req, res, rc, "/api/account/change-password", 60);
  });
}

}  // namespace tolkaris::api
