/*
 * Serves interface files from a table handed in by the caller. A request path is normalised,
 * matched exactly against the table, decompressed into a new buffer and paired with a MIME type
 * chosen by suffix. Nothing is cached, so each request decodes its asset again.
 */
#include "support/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "support/app_identity.h"

namespace tolkaris::shell {

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  }};
  // The comparison is case-sensitive, so "LOGO.PNG" falls through to the generic binary type. The
  // dot belongs to the suffix, which keeps "app.mjs" from matching ".js".
  for (const auto& [suffix, type] : kTypes) {
    if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<AssetContent> load_asset_from(std::span<const EmbeddedAsset> table, std::string_view request_path) {
  std::string path(request_path);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = identity::kEntryPage;
  // Refuses two dots anywhere, even inside a name such as "a..b.js".
  if (path.find("..") != std::string::npos) return std::nullopt;

  const auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return path == a.path; });
  if (it == table.end()) return std::nullopt;

  AssetContent content;
  content.bytes.resize(it->size);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which must
  // equal the recorded size.
  size_t decoded = content.bytes.size();
  if (BrotliDecoderDecompress(it->compressed_size, it->data, &decoded,
                              reinterpret_cast<uint8_t*>(content.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != it->size) {
    return std::nullopt;
  }
  // Uses the normalised path, so "/" gets the entry page's type.
  content.mime_type = mime_type_for(path);
  return content;
}

}  // namespace tolkaris::shell
