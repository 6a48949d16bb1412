#pragma once

#include <cstdint>
#include <string>

#include "common/cloud_state.h"

namespace localcloud {

// The recognition tokens the streaming stand-in accepts, kept in the instance's shared state so
// the hosted stand-in's token endpoint and tests can issue them. `expires_at` is Unix seconds;
// 0 means the token never expires.
void register_recognition_token(CloudState& state, const std::string& token, std::int64_t expires_at = 0);
void revoke_recognition_token(CloudState& state, const std::string& token);
[[nodiscard]] bool recognition_token_valid(CloudState& state, const std::string& token);

}  // namespace localcloud
