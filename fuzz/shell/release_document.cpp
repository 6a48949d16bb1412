// Release documents from the update endpoint, read as the updater reads them, then compared with
// the running version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/release_document.h"
#include "updater/semantic_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolkaris::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)is_rfc3339_date_time(text);
  (void)SemanticVersion::parse(text);
  const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return 0;
  static const UpdateTarget target{"linux", "x86_64", "0.3.1"};
  static const auto running = SemanticVersion::parse(target.current_version);
  const auto release = ReleaseDocument::parse(document, target);
  if (release) (void)release.value().semantic_version.compare(running.value());
  return 0;
}
