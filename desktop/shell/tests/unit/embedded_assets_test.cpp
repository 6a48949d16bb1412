/*
 * Checks how Brotli-packed page files are looked up, unpacked and given a MIME type, and pins the
 * text of the content policy. The first test packs its own small table in memory; the second uses
 * the table built into the program.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "app/content_policy.h"
#include "support/embedded_assets.h"

namespace tolkaris::shell {
namespace {

std::string brotli(const std::string& data) {
  // BrotliEncoderCompress reads the buffer's capacity from size and writes the packed length back
  // into it, so the string starts at the upper bound and is cut afterwards.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, ServesDecompressedFilesAndNothingOutsideTheBuild) {
  const std::string page = "<!doctype html><title>Tolkaris</title>";
  const std::string script = std::string(5000, 'x');
  // The table rows hold bare pointers into the packed strings, which must therefore outlive the
  // table unchanged.
  const std::string packed_page = brotli(page);
  const std::string packed_script = brotli(script);
  const EmbeddedAsset table[] = {
      {"index.html", reinterpret_cast<const unsigned char*>(packed_page.data()), packed_page.size(), page.size()},
      {"assets/app.js", reinterpret_cast<const unsigned char*>(packed_script.data()), packed_script.size(),
       script.size()},
  };
  for (const char* entry : {"", "/", "/index.html"}) {
    auto asset = load_asset_from(table, entry);
    ASSERT_TRUE(asset) << entry;
    EXPECT_EQ(asset->bytes, page);
    EXPECT_EQ(asset->mime_type, "text/html; charset=utf-8");
  }
  auto js = load_asset_from(table, "/assets/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->bytes, script);
  EXPECT_EQ(js->mime_type, "text/javascript; charset=utf-8");
  // Resolved as a file path this would be index.html, which the table holds, but the lookup must
  // still find nothing.
  EXPECT_FALSE(load_asset_from(table, "/assets/../index.html"));
  EXPECT_FALSE(load_asset_from(table, "/missing.css"));
}

TEST(EmbeddedAssets, TheProgramsAssetSetHasItsEntryPage) {
  EXPECT_TRUE(load_asset_from(embedded_asset_table(), "index.html"));
}

TEST(ContentPolicy, IsExactlyTheFixedDirectiveList) {
  // The whole string is compared, so a changed order or space fails as surely as a changed source.
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "img-src 'self' asset: http://asset.localhost data: blob: https:; media-src 'self' data: blob: https:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:8790 http://localhost:8790 https: wss:; "
            "worker-src 'self' blob:; frame-src 'self' https:; object-src 'none'; base-uri 'none'; "
            "form-action 'none'");
}

}  // namespace
}  // namespace tolkaris::shell
