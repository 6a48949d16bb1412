#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tolkaris::shell {

// A minisign public key: the 8-byte key id and the Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // From the text of a public-key file (an untrusted comment line, then the Base64 key line) or
  // from the key line alone.
  static Result<MinisignPublicKey> from_file_text(std::string_view text);
  // From the Base64 text of a whole public-key file (how the updater's key setting is written).
  static Result<MinisignPublicKey> from_base64_file(std::string_view base64);
};

// A parsed minisign signature file.
struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  static Result<MinisignSignature> from_file_text(std::string_view text);
};

// Checks `data` against a signature made by `key`: the key ids match, the signature covers the
// data (or its BLAKE2b-512 hash for "ED"), and the global signature covers the signature and the
// trusted comment. Any failure is a plain text saying which step failed.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

// Standard Base64 decoding (padding required, no whitespace inside), shared by the updater.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tolkaris::shell
