#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolkaris::shell {

// One file of the interface build, brotli-compressed at build time.
struct EmbeddedAsset {
  const char* path;  // relative to the build's root, '/'-separated
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

// Defined by the source generated at build time (tolkaris_embed_assets); a program links exactly
// one asset set, and its main() hands it on. The library never names it, so programs and tests that
// show no interface link none.
std::span<const EmbeddedAsset> embedded_asset_table();

struct AssetContent {
  std::string bytes;
  std::string mime_type;
};

// Looks up and decompresses the asset for a request path ("/" and "" mean the entry page).
// Paths that climb out of the root ("..") or name no asset give nothing.
std::optional<AssetContent> load_asset_from(std::span<const EmbeddedAsset> table, std::string_view request_path);

std::string mime_type_for(std::string_view path);

}  // namespace tolkaris::shell
