/*
 * Parses minisign public keys and signature files and checks a package against them with
 * libsodium. Base64 lines are decoded into records of fixed size, whose length is checked before
 * the fields are copied out. minisign_verify() then compares the key ids and checks two Ed25519
 * signatures, one for the package and one for the trusted comment. Parsing alone proves nothing,
 * so the trusted comment may be relied on only after minisign_verify() has succeeded.
 */
#include "updater/minisign_verifier.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace tolkaris::shell {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already set up, so only a negative value is an
    // error. After the exception the once flag stays unset and the next call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// The returned views point into the given text, which must outlive them. Empty lines are kept, but
// a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in upper-case hex.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Starts from the last byte: the id bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    out.push_back(kHex[id[static_cast<std::size_t>(i)] >> 4]);
    out.push_back(kHex[id[static_cast<std::size_t>(i)] & 15]);
  }
  return out;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  // Four characters give three bytes, and the extra 3 cover a partial group lost in the division.
  // A key line of 56 characters gets room for 45 bytes and fills 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  const char* end = nullptr;
  // Line breaks are skipped. Since an end pointer is passed, libsodium may stop early at a foreign
  // character and still report success, so the end is compared with the end of the input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &written, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Failure{"not valid Base64"};
  }
  out.resize(written);
  return out;
}

Result<MinisignPublicKey> MinisignPublicKey::from_file_text(std::string_view text) {
  std::string_view key_line;
  for (std::string_view line : lines_of(text)) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    key_line = line;
    break;
  }
  auto raw = decode_base64(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw.value().size() != 42) return Failure{"The update public key is not a minisign public key"};
  const std::string& bytes = raw.value();
  if (bytes.compare(0, 2, "Ed") != 0) return Failure{"The update public key is not an Ed25519 minisign key"};
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(key.key.data(), bytes.data() + 10, 32);
  return key;
}

// The setting holds the whole key file encoded once more, so Base64 is decoded twice: the file
// here, its key line in from_file_text().
Result<MinisignPublicKey> MinisignPublicKey::from_base64_file(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return Failure{"The update public key setting is not valid Base64"};
  return from_file_text(text.value());
}

Result<MinisignSignature> MinisignSignature::from_file_text(std::string_view text) {
  const auto lines = lines_of(text);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return Failure{"the signature is not a minisign signature file"};
  }
  auto raw = decode_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw.value().size() != 74) return Failure{"the signature line is malformed"};
  const std::string& bytes = raw.value();
  MinisignSignature sig;
  // "ED" means the signature covers a hash of the data, "Ed" that it covers the data itself.
  if (bytes.compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (bytes.compare(0, 2, "Ed") != 0) {
    return Failure{"the signature uses an unsupported algorithm"};
  }
  std::memcpy(sig.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(sig.signature.data(), bytes.data() + 10, 64);
  // Kept exactly as it stands after the prefix, because these bytes are signed and any trimming
  // would break the check.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global.value().size() != 64) return Failure{"the global signature line is malformed"};
  std::memcpy(sig.global_signature.data(), global.value().data(), 64);
  return sig;
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  ensure_sodium();
  // A differing id gives a clearer message, but an equal id proves nothing; the signature checks
  // decide.
  if (key.key_id != signature.key_id) {
    return Failure{"the package was signed with key " + key_id_text(signature.key_id) + ", not with the trusted key " +
                   key_id_text(key.key_id)};
  }
  int verified = -1;
  if (signature.prehashed) {
    // The prehashed form signs the 64-byte BLAKE2b digest, so another digest length would make
    // each such signature fail.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(
        signature.signature.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), key.key.data());
  }
  if (verified != 0) return Failure{"the signature does not match the package"};

  // The trusted comment is only trusted because the global signature binds it to this signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // The signed message is the 64 signature bytes followed by the comment without its prefix, in
  // this order.
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0) {
    return Failure{"the trusted comment's signature does not match"};
  }
  return done();
}

}  // namespace tolkaris::shell
