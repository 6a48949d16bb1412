#include "common/cloud_state.h"

#include <chrono>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace localcloud {
namespace {

// Returns the 32 raw digest bytes, not hex; callers encode them for the token.
std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::optional<std::string> base64url_decode(const std::string& in) {
  std::string b64 = in;
  for (char& c : b64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  // The decoder counts padding as zero bytes, so these are cut off again: "TWE" is padded to
  // "TWE=", decodes to 3 bytes, and loses one to leave "Ma".
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The result is twice as long as the byte count: 16 bytes give 32 digits. A failing generator
// throws, so no predictable id or token is handed out.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("random bytes unavailable");
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string base64url(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 2 bytes need 5. The resize below drops that NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The demo user's id is random for each state, so it is remembered here for demo_user_id().
CloudState::CloudState(CloudConfig config) : config_(std::move(config)) {
  demo_user_id_ = add_user(config_.demo_email, config_.demo_password, true).id;
}

CloudUser CloudState::add_user(const std::string& email, const std::string& password, bool email_confirmed) {
  CloudUser user;
  const std::string h = random_hex(16);
  // Shapes 32 random digits as a version 4 UUID. Digits 12 and 16 are skipped and replaced by the
  // fixed "4" and "a", which mark version and variant.
  user.id =
      h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" + h.substr(20, 12);
  user.email = email;
  user.password = password;
  user.email_confirmed = email_confirmed;
  std::lock_guard lock(mutex_);
  users_[user.id] = user;
  return user;
}

// Users are keyed by id, so an email needs a scan. The result is a copy, usable after the lock is
// gone but blind to later changes.
std::optional<CloudUser> CloudState::user_by_email(const std::string& email) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, user] : users_) {
    if (user.email == email) return user;
  }
  return std::nullopt;
}

std::optional<CloudUser> CloudState::user_by_id(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// The change runs with the mutex held, so it should be short and not call back into locking
// methods of this state. It must leave the id alone, since the map key would not follow.
bool CloudState::update_user(const std::string& id, const std::function<void(CloudUser&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = users_.find(id);
  if (it == users_.end()) return false;
  change(it->second);
  return true;
}

bool CloudState::delete_user(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The user's sessions go too, so access tokens stop working. Refresh tokens may remain in their
  // map, but refresh() finds no session for them.
  for (auto it = live_sessions_.begin(); it != live_sessions_.end();) {
    it = it->second == id ? live_sessions_.erase(it) : std::next(it);
  }
  return users_.erase(id) > 0;
}

std::string CloudState::demo_user_id() const { return demo_user_id_; }

// Reads users_ without locking: issue_tokens() and refresh() call it with the mutex held. An
// unknown user gets an empty email in the payload.
std::string CloudState::sign(const std::string& user_id, const std::string& session_id, std::int64_t exp) const {
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string email;
  if (auto it = users_.find(user_id); it != users_.end()) email = it->second.email;
  const nlohmann::json payload = {{"sub", user_id},
                                  {"email", email},
                                  {"aud", "authenticated"},
                                  {"role", "authenticated"},
                                  {"session_id", session_id},
                                  {"iat", unix_now()},
                                  {"exp", exp}};
  // The signature covers the encoded text, so verify() can recompute it from the token as
  // received, without building the JSON again.
  const std::string signing_input = base64url(header.dump()) + "." + base64url(payload.dump());
  return signing_input + "." + base64url(hmac_sha256(config_.jwt_secret, signing_input));
}

// Returns the user id and session id once signature and expiry hold. Whether the session is still
// live is left to the caller.
std::optional<std::pair<std::string, std::string>> CloudState::verify(const std::string& token) const {
  const auto dot1 = token.find('.');
  // With no first dot the search starts at npos and finds nothing; adding 1 would wrap to 0 and
  // search from the beginning.
  const auto dot2 = token.find('.', dot1 == std::string::npos ? dot1 : dot1 + 1);
  if (dot1 == std::string::npos || dot2 == std::string::npos) return std::nullopt;
  const std::string signing_input = token.substr(0, dot2);
  const std::string expected = base64url(hmac_sha256(config_.jwt_secret, signing_input));
  const std::string given = token.substr(dot2 + 1);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both;
  // its running time does not show where they differ.
  if (expected.size() != given.size() || CRYPTO_memcmp(expected.data(), given.data(), given.size()) != 0) {
    return std::nullopt;
  }
  const auto payload_text = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload_text) return std::nullopt;
  const auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
  // The expiry second itself is already too late: a token with exp 1000 passes at 999 and fails at
  // 1000. A missing exp reads as 0 and fails.
  if (!payload.is_object() || payload.value("exp", std::int64_t{0}) <= unix_now()) return std::nullopt;
  return std::make_pair(payload.value("sub", std::string()), payload.value("session_id", std::string()));
}

// Each call opens a new session, so one user can be signed in several times. The refresh token
// points to the session, not the user, and so ends with it.
IssuedTokens CloudState::issue_tokens(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  const std::string session_id = random_hex(16);
  live_sessions_[session_id] = user_id;
  IssuedTokens tokens;
  tokens.expires_in = config_.access_token_ttl_s;
  tokens.expires_at = unix_now() + tokens.expires_in;
  tokens.access_token = sign(user_id, session_id, tokens.expires_at);
  tokens.refresh_token = random_hex(20);
  refresh_tokens_[tokens.refresh_token] = session_id;
  return tokens;
}

std::optional<CloudUser> CloudState::user_for_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto claims = verify(token);
  if (!claims) return std::nullopt;
  auto session = live_sessions_.find(claims->second);
  // The session must also belong to the user named in the token, not merely exist.
  if (session == live_sessions_.end() || session->second != claims->first) return std::nullopt;
  auto user = users_.find(claims->first);
  if (user == users_.end()) return std::nullopt;
  return user->second;
}

std::optional<IssuedTokens> CloudState::refresh(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  auto it = refresh_tokens_.find(refresh_token);
  if (it == refresh_tokens_.end()) return std::nullopt;
  const std::string session_id = it->second;
  // A refresh token works once: it is removed before the session is checked, so a second use fails
  // even when the first found the session gone.
  refresh_tokens_.erase(it);
  auto session = live_sessions_.find(session_id);
  if (session == live_sessions_.end()) return std::nullopt;
  IssuedTokens tokens;
  tokens.expires_in = config_.access_token_ttl_s;
  tokens.expires_at = unix_now() + tokens.expires_in;
  // The session id carries over, so the earlier access token stays good until its own expiry.
  tokens.access_token = sign(session->second, session_id, tokens.expires_at);
  tokens.refresh_token = random_hex(20);
  refresh_tokens_[tokens.refresh_token] = session_id;
  return tokens;
}

void CloudState::sign_out(const std::string& access_token, bool global) {
  std::lock_guard lock(mutex_);
  const auto claims = verify(access_token);
  if (!claims) return;
  for (auto it = live_sessions_.begin(); it != live_sessions_.end();) {
    // For a user with two sessions, a global sign-out matches on the user id and drops both;
    // otherwise only the session named in the token goes.
    const bool drop = global ? it->second == claims->first : it->first == claims->second;
    it = drop ? live_sessions_.erase(it) : std::next(it);
  }
}

}  // namespace localcloud
