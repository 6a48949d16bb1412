#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/faults.h"

namespace localcloud {

struct CloudConfig {
  // Key that signs the access tokens (HS256). A stand-in setting, never a production secret.
  std::string jwt_secret = "localcloud-signing-key";
  std::int64_t access_token_ttl_s = 3600;
  std::string demo_email = "demo@tolkaris.test";
  std::string demo_password = "tolkaris-demo";
};

// An account of the stand-in services. The hosted stand-in reads the account knobs.
struct CloudUser {
  std::string id;
  std::string email;
  std::string password;
  bool email_confirmed = true;
  nlohmann::json user_metadata = nlohmann::json::object();
  // Hosted account status knobs.
  bool status_verified = true;
  bool status_error = false;           // the status endpoint answers an error for this user
  std::string voice_status = "ready";  // "none", "processing", "ready", "failed"
  bool voice_enabled = true;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::int64_t expires_at = 0;  // Unix seconds
};

// Users, sessions and faults shared by every stand-in of one localcloud instance.
// Thread safety: every member function may be called from any thread.
class CloudState {
 public:
  explicit CloudState(CloudConfig config = {});

  [[nodiscard]] const CloudConfig& config() const { return config_; }
  // Set while the servers shut down, so stalled answers let go of their connections.
  void set_stopping(bool stopping) { stopping_.store(stopping); }
  [[nodiscard]] bool stopping() const { return stopping_.load(); }
  FaultTable& faults() { return faults_; }

  CloudUser add_user(const std::string& email, const std::string& password, bool email_confirmed = true);
  std::optional<CloudUser> user_by_email(const std::string& email) const;
  std::optional<CloudUser> user_by_id(const std::string& id) const;
  // Runs `change` on the stored user under the state's lock; false when there is no such user.
  bool update_user(const std::string& id, const std::function<void(CloudUser&)>& change);
  bool delete_user(const std::string& id);
  [[nodiscard]] std::string demo_user_id() const;

  // A signed, JWT-shaped access token and an opaque refresh token for `user_id`.
  IssuedTokens issue_tokens(const std::string& user_id);
  // The user an access token belongs to, when its signature is good, it has not expired and its
  // session was not signed out.
  std::optional<CloudUser> user_for_access_token(const std::string& token) const;
  // Exchanges a refresh token for new tokens (the old refresh token stops working).
  std::optional<IssuedTokens> refresh(const std::string& refresh_token);
  // Ends the session of one access token, or every session of its user when `global`.
  void sign_out(const std::string& access_token, bool global);

  // Extra state other stand-in modules keep per instance, under the state's lock.
  template <typename Fn>
  auto with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(extensions_);
  }

 private:
  std::string sign(const std::string& user_id, const std::string& session_id, std::int64_t exp) const;
  std::optional<std::pair<std::string, std::string>> verify(const std::string& token) const;  // user, session

  CloudConfig config_;
  FaultTable faults_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, CloudUser> users_;             // by id
  std::map<std::string, std::string> live_sessions_;   // session id -> user id
  std::map<std::string, std::string> refresh_tokens_;  // refresh token -> session id
  nlohmann::json extensions_ = nlohmann::json::object();
  std::string demo_user_id_;
};

std::string random_hex(std::size_t bytes);
std::string base64url(const std::string& data);
std::int64_t unix_now();

}  // namespace localcloud
