#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tolkaris::api {

// A sign-in finished in the browser, waiting for the desktop interface to collect it.
struct ExternalAuthRecord {
  std::string access_token;
  std::string refresh_token;
  std::string type;
  double received_at = 0;  // wall clock, seconds
};

// The one-slot hand-off store `external_auth_session`, guarded by `external_auth_lock`.
// Thread safety: every member may be called from any thread; take() reads and clears in one
// critical section, so a record is handed out at most once.
class ExternalAuthSlot {
 public:
  using WallClock = std::function<double()>;  // seconds since the Unix epoch

  // Records live this long after their arrival.
  static constexpr double EXPIRY_SECONDS = 600;

  explicit ExternalAuthSlot(WallClock clock = {});

  // Stores a record received now, replacing any record in the slot.
  void store(std::string access_token, std::string refresh_token, std::string type);
  // The record, if one younger than the expiry is held; the slot is empty afterwards either way.
  std::optional<ExternalAuthRecord> take();

 private:
  WallClock clock_;
  std::mutex external_auth_lock_;
  std::optional<ExternalAuthRecord> external_auth_session_;
};

}  // namespace tolkaris::api
