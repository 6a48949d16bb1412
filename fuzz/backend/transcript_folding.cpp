// Recognition service messages, one per line, read as the transcriber reads them and folded into
// snapshots by one folder, so the repeat and interim rules see a sequence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/recognition/transcript_folder.h"
#include "engine/support/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  tolkaris::engine::TranscriptFolder folder;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!tolkaris::engine::json_depth_within(line)) continue;
    nlohmann::json message;
    try {
      message = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {  // the transcriber ends the stream with this failure
      continue;
    }
    if (auto snapshot = folder.fold(message)) {
      for (const auto& word : *snapshot) (void)word->word.size();
    }
  }
  return 0;
}
