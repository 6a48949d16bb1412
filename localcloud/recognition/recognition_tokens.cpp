/*
 * Stores each token's expiry under one key of the shared JSON state; registering, revoking and
 * checking all run inside with_lock, so a check can't see a half-made change.
 */
#include "recognition/recognition_tokens.h"

namespace localcloud {
namespace {
constexpr const char* kKey = "recognition_tokens";
}

void register_recognition_token(CloudState& state, const std::string& token, std::int64_t expires_at) {
  if (token.empty()) return;
  state.with_lock([&](nlohmann::json& ext) { ext[kKey][token] = expires_at; });
}

void revoke_recognition_token(CloudState& state, const std::string& token) {
  state.with_lock([&](nlohmann::json& ext) {
    if (ext.contains(kKey)) ext[kKey].erase(token);
  });
}

bool recognition_token_valid(CloudState& state, const std::string& token) {
  if (token.empty()) return false;
  return state.with_lock([&](nlohmann::json& ext) {
    if (!ext.contains(kKey) || !ext[kKey].contains(token)) return false;
    const auto expires_at = ext[kKey][token].get<std::int64_t>();
    // An expiry equal to the current second has already passed: 100 fails at time 100.
    return expires_at == 0 || expires_at > unix_now();
  });
}

}  // namespace localcloud
