/*
 * Hands one finished sign-in from the thread that receives it to the one that collects it, with
 * both sides meeting under one lock.
 */
#include "api/state/external_auth_slot.h"

#include "engine/support/wall_clock.h"

namespace tolkaris::api {
ExternalAuthSlot::ExternalAuthSlot(WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(engine::wall_clock_seconds)) {}

void ExternalAuthSlot::store(std::string access_token, std::string refresh_token, std::string type) {
  ExternalAuthRecord record{std::move(access_token), std::move(refresh_token), std::move(type), clock_()};
  std::lock_guard lock(external_auth_lock_);
  external_auth_session_ = std::move(record);
}

std::optional<ExternalAuthRecord> ExternalAuthSlot::take() {
  std::lock_guard lock(external_auth_lock_);
  std::optional<ExternalAuthRecord> record = std::move(external_auth_session_);
  external_auth_session_.reset();
  // The slot is already empty here, so an expired record is gone for good. A record aged exactly
  // 600 seconds is still returned.
  if (record && clock_() - record->received_at > EXPIRY_SECONDS) return std::nullopt;
  return record;
}

}  // namespace tolkaris::api
