/*
 * Answers an identity client's calls: sign-up, password and refresh sign-in, account changes,
 * recovery, link verification, sign-out and sign-in through a provider. Users and tokens are kept
 * by CloudState, while pending links, recorded mail and provider names sit under "identity" in its
 * JSON document and are used inside with_lock(). Sign-up and recovery store a one-time token; the
 * verify route takes it out, confirms the address and opens a session. A session goes back as JSON
 * or, when there is a redirect target, in the fragment of that address. Mail is only recorded, and
 * the admin route at the end reads it.
 */
#include "identity/identity_routes.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/http_helpers.h"
#include "common/text.h"

namespace localcloud {
namespace {

using nlohmann::json;

constexpr std::size_t kMinPasswordLength = 6;
constexpr const char* kGoogleEmail = "google-demo@tolkaris.test";

// Always UTC, as the fixed Z says: 0 gives "1970-01-01T00:00:00Z". gmtime_r() fills a local
// struct, so concurrent requests do not share a buffer.
std::string iso_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Identity answers carry their own CORS headers: the page calls this origin directly.
void allow_browser(const httplib::Request& req, httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  // The caller's origin is echoed because browsers reject "*" on requests that carry credentials.
  res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Headers",
                 "authorization, apikey, content-type, x-client-info, x-supabase-api-version");
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.set_header("Access-Control-Expose-Headers", "x-supabase-api-version");
}

// The error shape the identity client reads: `code` for the kind, `msg` for the text.
void auth_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  // The numeric `code` repeats the HTTP status; the word that names the kind of error is in
  // `error_code`.
  json_reply(res, {{"code", status}, {"error_code", code}, {"msg", message}}, status);
}

std::string provider_of(CloudState& state, const std::string& user_id) {
  return state.with_lock([&](json& ext) -> std::string {
    // Only provider sign-ins are recorded here, so a user without an entry counts as an e-mail
    // user.
    const auto& providers = ext["identity"]["providers"];
    return providers.contains(user_id) ? providers[user_id].get<std::string>() : std::string("email");
  });
}

// Takes the state lock through provider_of(), so the handlers call it outside their own
// with_lock() callbacks.
json user_json(CloudState& state, const CloudUser& user) {
  const std::string provider = provider_of(state, user.id);
  // All timestamps are the moment of the answer, not stored values: created_at differs between two
  // calls for the same user.
  const std::string now = iso_time(unix_now());
  json identity = {{"identity_id", user.id}, {"id", user.id},
                   {"user_id", user.id},     {"identity_data", {{"email", user.email}, {"sub", user.id}}},
                   {"provider", provider},   {"email", user.email},
                   {"created_at", now},      {"updated_at", now},
                   {"last_sign_in_at", now}};
  json out = {{"id", user.id},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", user.email},
              {"phone", ""},
              {"app_metadata", {{"provider", provider}, {"providers", json::array({provider})}}},
              {"user_metadata", user.user_metadata},
              {"identities", json::array({identity})},
              {"created_at", now},
              {"updated_at", now},
              {"is_anonymous", false}};
  if (user.email_confirmed) {
    out["email_confirmed_at"] = now;
    out["confirmed_at"] = now;
  } else {
    // An unconfirmed user gets this field in place of the two confirmation times, so their absence
    // marks the address as unconfirmed.
    out["confirmation_sent_at"] = now;
  }
  return out;
}

json session_json(CloudState& state, const CloudUser& user, const IssuedTokens& tokens) {
  return {{"access_token", tokens.access_token},   {"token_type", "bearer"},
          {"expires_in", tokens.expires_in},       {"expires_at", tokens.expires_at},
          {"refresh_token", tokens.refresh_token}, {"user", user_json(state, user)}};
}

json body_object(const httplib::Request& req) {
  // Malformed JSON and values other than objects become an empty object. The handlers then fail on
  // the missing field with their normal error instead of an exception.
  auto body = json::parse(req.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

std::string text_field(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Records an e-mail with a one-time link and returns the link's token.
std::string send_mail(CloudState& state, const std::string& email, const std::string& type, const std::string& user_id,
                      const std::string& redirect_to, const std::string& base_url) {
  const std::string token = random_hex(16);
  // The target is encoded because it may hold a query of its own: an unescaped "/a?x=1&y=2" would
  // lose y to the link's own parameters.
  const std::string link = base_url + "/auth/v1/verify?token=" + token + "&type=" + type +
                           "&redirect_to=" + httplib::detail::encode_query_param(redirect_to);
  state.with_lock([&](json& ext) {
    // Keyed by the token, since that is all the verify route needs to find the user and the type.
    // The mail list below is keyed by address, for the admin route.
    ext["identity"]["pending"][token] = {{"user_id", user_id}, {"type", type}, {"redirect_to", redirect_to}};
    ext["identity"]["mail"][email].push_back({{"type", type}, {"token", token}, {"link", link}});
    return 0;
  });
  return token;
}

std::string request_base_url(const httplib::Request& req) {
  // Links lead back to the host the client itself addressed; without a Host header they use
  // 127.0.0.1.
  const std::string host = req.get_header_value("Host");
  return "https://" + (host.empty() ? std::string("127.0.0.1") : host);
}

std::string fragment_for(const IssuedTokens& tokens, const std::string& type) {
  return "access_token=" + tokens.access_token + "&expires_at=" + std::to_string(tokens.expires_at) +
         "&expires_in=" + std::to_string(tokens.expires_in) + "&refresh_token=" + tokens.refresh_token +
         "&token_type=bearer&type=" + type;
}

void redirect_with_session(httplib::Response& res, const std::string& redirect_to, const IssuedTokens& tokens,
                           const std::string& type) {
  // An address has only one fragment, so an existing one is cut off: "/app#login" becomes
  // "/app#access_token=...". Browsers do not send the fragment to the server, so the tokens reach
  // only the page.
  const auto hash = redirect_to.find('#');
  const std::string target = hash == std::string::npos ? redirect_to : redirect_to.substr(0, hash);
  res.status = 303;
  res.set_header("Location", target + "#" + fragment_for(tokens, type));
}

void handle_password_grant(CloudState& state, const json& body, httplib::Response& res) {
  const std::string email = ascii_lower(trim_blanks(text_field(body, "email")));
  const std::string password = text_field(body, "password");
  const auto user = state.user_by_email(email);
  // An unknown address and a wrong password get the same answer, so it does not tell which one was
  // wrong. The unconfirmed state below is shown only after the password matched.
  if (!user || user->password != password) {
    return auth_error(res, 400, "invalid_credentials", "Invalid login credentials");
  }
  if (!user->email_confirmed) return auth_error(res, 400, "email_not_confirmed", "Email not confirmed");
  json_reply(res, session_json(state, *user, state.issue_tokens(user->id)));
}

void handle_refresh_grant(CloudState& state, const json& body, httplib::Response& res) {
  const auto tokens = state.refresh(text_field(body, "refresh_token"));
  if (!tokens) return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  // The user is found through the access token just issued, so the session below describes the
  // owner of the new tokens.
  const auto user = state.user_for_access_token(tokens->access_token);
  if (!user) return auth_error(res, 400, "user_not_found", "User from sub claim in JWT does not exist");
  json_reply(res, session_json(state, *user, *tokens));
}

// When this returns nothing, the 401 answer has already been written and the caller must leave the
// response alone.
std::optional<CloudUser> bearer_user(CloudState& state, const httplib::Request& req, httplib::Response& res) {
  auto user = state.user_for_access_token(bearer_token(req));
  if (!user) auth_error(res, 401, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired");
  return user;
}

}  // namespace

void register_identity_routes(httplib::Server& server, CloudState& state) {
  // Browsers send this preflight before a cross-origin call with an authorization header or a JSON
  // body, and make the real call only if the headers allow it.
  server.Options(R"(/auth/v1/.*)", [](const httplib::Request& req, httplib::Response& res) {
    allow_browser(req, res);
    res.status = 204;
  });

  server.Get("/auth/v1/health", [](const httplib::Request& req, httplib::Response& res) {
    allow_browser(req, res);
    json_reply(res, {{"name", "identity-stand-in"}, {"description", "local identity service"}});
  });

  server.Post("/auth/v1/token", [&state](const httplib::Request& req, httplib::Response& res) {
    // Set before the fault check, so the page can read forced errors too; without these headers
    // the browser would hide the answer from it.
    allow_browser(req, res);
    int forced = 0;
    if (apply_fault(state, "auth.token", res, forced)) return;
    const std::string grant = req.get_param_value("grant_type");
    const json body = body_object(req);
    if (grant == "password") return handle_password_grant(state, body, res);
    if (grant == "refresh_token") return handle_refresh_grant(state, body, res);
    auth_error(res, 400, "validation_failed", "unsupported_grant_type");
  });

  server.Get("/auth/v1/user", [&state](const httplib::Request& req, httplib::Response& res) {
    allow_browser(req, res);
    int forced = 0;
    if (apply_fault(state, "auth.user", res, forced)) return;
    if (auto user = bearer_user(state, req, res)) json_reply(res, user_json(state, *user));
  });

  server.Put("/auth/v1/user", [&state](const httplib::Request& req, httplib::Response& res) {
    allow_browser(req, res);
    auto user = bearer_user(state, req, res);
    if (!user) return;
    const json body = body_object(req);
    // Password and data may come together. The password is checked first and a refusal returns at
    // once, so a rejected request leaves the metadata unchanged as well.
    if (body.contains("password")) {
      const std::string password = text_field(body, "password");
      if (password.size() < kMinPasswordLength) {
        return auth_error(res, 422, "weak_password", "Password should be at least 6 characters.");
      }
      if (password == user->password) {
        return auth_error(res, 422, "same_password", "New password should be different from the old password.");
      }
      state.update_user(user->id, [&](CloudUser& u) { u.password = password; });
    }
    if (body.contains("data") && body["data"].is_object()) {
      // Merges by key: {"a":1,"b":2} updated with {"b":3} gives {"a":1,"b":3}. Sign-up, in
      // contrast, sets the whole object.
      state.update_user(user->id, [&](CloudUser& u) { u.user_metadata.update(body["data"]); });
    }
    // Read again, because `user` is a copy from before the updates.
    json_reply(res, user_json(state, *state.user_by_id(user->id)));
  });

  server.Post("/auth/v1/signup", [&state](const httplib::Request& req, httplib::Response& res) {
    allow_browser(req, res);
    int forced = 0;
    if (apply_fault(state, "auth.signup", res, forced)) return;
    const json body = body_object(req);
    const std::string email = ascii_lower(trim_blanks(text_field(body, "email")));
    const std::string password = text_field(body, "password");
    if (email.find('@') == std::string::npos)
      return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    if (password.size() < kMinPasswordLength) {
      return auth_error(res, 422, "weak_password", "Password should be at least 6 characters.");
    }
    const std::string redirect_to = req.get_param_value("redirect_to");
    if (const auto existing = state.user_by_email(email)) {
      // An address that is already registered gets a look-alike answer, so addresses cannot be probed.
      CloudUser lookalike = *existing;
      // The made-up id goes on a copy, so the stored user stays as it is, and this path returns
      // without recording a mail.
      lookalike.id = random_hex(4) + "-0000-4000-a000-" + random_hex(6);
      lookalike.email_confirmed = false;
      json user = user_json(state, lookalike);
      user["identities"] = json::array();
      return json_reply(res, user);
    }
    // Created unconfirmed: the password grant refuses this user until the link from send_mail()
    // has been opened.
    const CloudUser user = state.add_user(email, password, false);
    if (body.contains("data") && body["data"].is_object()) {
      state.update_user(user.id, [&](CloudUser& u) { u.user_metadata = body["data"]; });
    }
    send_mail(state, email, "signup", user.id, redirect_to, request_base_url(req));
    json_reply(res, user_json(state, *state.user_by_id(user.id)));
  });

  server.Post("/auth/v1/recover", [&state](const httplib::Request& req, httplib::Response& res) {
    allow_browser(req, res);
    const json body = body_object(req);
    const std::string email = ascii_lower(trim_blanks(text_field(body, "email")));
    if (email.find('@') == std::string::npos)
      return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    // Known and unknown addresses both end in the same empty answer; only the recorded mail
    // differs.
    if (const auto user = state.user_by_email(email)) {
      send_mail(state, email, "recovery", user->id, req.get_param_value("redirect_to"), request_base_url(req));
    }
    json_reply(res, json::object());
  });

  server.Get("/auth/v1/verify", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_param_value("token");
    // Lookup and removal happen under one lock, so a link works once even when two requests bring
    // the same token together.
    const json pending = state.with_lock([&](json& ext) -> json {
      auto& all = ext["identity"]["pending"];
      if (!all.contains(token)) return nullptr;
      json entry = all[token];
      all.erase(token);
      return entry;
    });
    std::string redirect_to = req.get_param_value("redirect_to");
    if (pending.is_null()) {
      // Without a target the error is a JSON answer. With one, the browser is sent there and the
      // page reads the error from the fragment.
      if (redirect_to.empty()) return auth_error(res, 403, "otp_expired", "Email link is invalid or has expired");
      res.status = 303;
      res.set_header("Location", redirect_to + "#error=access_denied&error_code=otp_expired&error_description=" +
                                     httplib::detail::encode_query_param("Email link is invalid or has expired"));
      return;
    }
    const std::string user_id = pending["user_id"].get<std::string>();
    const std::string type = pending["type"].get<std::string>();
    // A target in the link itself wins over the one stored with the token.
    if (redirect_to.empty()) redirect_to = pending.value("redirect_to", std::string());
    // Holds for recovery links as well as sign-up: opening either shows that the mailbox can be
    // read. A user who never confirmed can therefore sign in after a recovery.
    state.update_user(user_id, [](CloudUser& u) { u.email_confirmed = true; });
    const IssuedTokens tokens = state.issue_tokens(user_id);
    if (redirect_to.empty()) return json_reply(res, session_json(state, *state.user_by_id(user_id), tokens));
    redirect_with_session(res, redirect_to, tokens, type);
  });

  server.Post("/auth/v1/logout", [&state](const httplib::Request& req, httplib::Response& res) {
    allow_browser(req, res);
    const std::string token = bearer_token(req);
    if (!state.user_for_access_token(token)) {
      return auth_error(res, 401, "session_not_found", "Session from session_id claim in JWT does not exist");
    }
    // A missing scope means "global". Any other value, such as "local", passes false to
    // sign_out().
    const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    state.sign_out(token, scope == "global");
    res.status = 204;
  });

  // The stand-in has no Google: the address signs the browser in as a fixed Google account.
  server.Get("/auth/v1/authorize", [&state](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("provider") != "google") {
      return auth_error(res, 400, "validation_failed", "Unsupported provider: provider is not enabled");
    }
    const std::string redirect_to = req.get_param_value("redirect_to");
    auto user = state.user_by_email(kGoogleEmail);
    if (!user) {
      // Confirmed from the start, since no link is mailed for this account. Later calls find it by
      // its address and reuse it.
      user = state.add_user(kGoogleEmail, random_hex(16), true);
      state.with_lock([&](json& ext) {
        // Must be stored before the session is built: user_json() reads the provider from here and
        // would otherwise report "email".
        ext["identity"]["providers"][user->id] = "google";
        return 0;
      });
    }
    const IssuedTokens tokens = state.issue_tokens(user->id);
    if (redirect_to.empty()) return json_reply(res, session_json(state, *user, tokens));
    redirect_with_session(res, redirect_to, tokens, "signin");
  });

  server.Get("/__admin/identity/mail", [&state](const httplib::Request& req, httplib::Response& res) {
    // Lowered to match the keys of the mail list, which sign-up and recovery write in lower case.
    // An address without mail gives an empty list, not an error.
    const std::string email = ascii_lower(req.get_param_value("email"));
    const json mail = state.with_lock([&](json& ext) -> json {
      const auto& box = ext["identity"]["mail"];
      return box.contains(email) ? box[email] : json::array();
    });
    json_reply(res, {{"ok", true}, {"mail", mail}});
  });
}

}  // namespace localcloud
