// Minisign public keys and signature files as the updater reads them. The input is split at the
// first NUL byte: key text before it, signature text after; a key and a signature that both parse
// are checked against a fixed package.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/minisign_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolkaris::shell;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view key_text = input.substr(0, split);
  const std::string_view signature_text =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  (void)decode_base64(key_text);
  (void)MinisignPublicKey::from_base64_file(key_text);
  const auto key = MinisignPublicKey::from_file_text(key_text);
  const auto signature = MinisignSignature::from_file_text(signature_text);
  if (key && signature) (void)minisign_verify(key.value(), signature.value(), "tolkaris package");
  return 0;
}
