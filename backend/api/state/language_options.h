#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/frame/http_frame.h"

namespace tolkaris::api {

struct HostedEndpoint;

// The language options of the settings screen: the hosted service's lists when it answers them,
// else the built-in constant (settings_options()). A usable answer is kept for the life of the
// process; after a failed one the service is asked again no sooner than `retry_after`, and the
// constant is answered meanwhile, so a service that is away slows app-state at most once a while.
// Thread safety: get() may be called from any thread; one fetch runs at a time.
class LanguageOptions {
 public:
  // The options the service answered, or nullopt when it did not answer usable ones.
  using Fetch = std::function<std::optional<Json>()>;

  explicit LanguageOptions(Fetch fetch, std::chrono::milliseconds retry_after = std::chrono::seconds(30));

  Json get();

 private:
  Fetch fetch_;
  std::chrono::milliseconds retry_after_;
  std::mutex mutex_;
  std::optional<Json> answer_;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
};

// The options of a GET /api/desktop/languages answer: `sourceLanguages` and `languages`, each a
// non-empty list of {"value", "label"} texts; nullopt when either is missing or malformed.
std::optional<Json> language_options_of(const Json& answer);

// Options asked of the hosted service at `hosted` with a short time-out (`timeout`).
std::shared_ptr<LanguageOptions> hosted_language_options(
    const HostedEndpoint& hosted, std::chrono::milliseconds timeout = std::chrono::milliseconds(2500));

// What the settings routes and app-state report: the options of `languages`, or the constant when
// there are none.
Json current_language_options(LanguageOptions* languages);

}  // namespace tolkaris::api
