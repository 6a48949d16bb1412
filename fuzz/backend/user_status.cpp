// A hosted account status as the desktop receives it: the private voice keys removed and the
// personal voice state derived, then encoded as every route answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/state/account_status.h"
#include "engine/support/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tolkaris::engine::json_depth_within(text)) return 0;
  const auto status = tolkaris::api::Json::parse(text, nullptr, false);
  if (status.is_discarded()) return 0;
  const auto safe = tolkaris::api::sanitize_user_status_for_desktop(status);
  (void)tolkaris::api::encode_json(safe);
  (void)tolkaris::api::encode_json(tolkaris::api::get_custom_voice_from_status(safe));
  return 0;
}
