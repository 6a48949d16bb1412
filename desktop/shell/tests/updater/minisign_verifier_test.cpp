// The verifier against signatures made by the minisign program.
#include <gtest/gtest.h>

#include "minisign_fixture.h"
#include "updater/minisign_verifier.h"

namespace tolkaris::shell {
namespace {

using testing::MinisignKey;
using testing::ScratchDir;

// Signs a package with freshly generated minisign keys and checks which combinations of key,
// signature and data the verifier accepts. The fixture makes two key pairs and writes the package
// to disk, because signing takes the file while verification takes the bytes in memory. Its helper
// parses the key, then the signature, then verifies, and turns a failure at any stage into one
// Status. The tests therefore compare error texts as well, to show which check refused the input.
class MinisignVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ours = MinisignKey::generate(dir.path(), "ours");
    theirs = MinisignKey::generate(dir.path(), "theirs");
    package = dir.path() / "package.tar.gz";
    // 70000 filler bytes plus a 14-byte tail, so cutting off the last byte changes only the tail.
    package_bytes = std::string(70000, 'p') + "end of package";
    testing::write_file(package, package_bytes);
  }

  Status verify(const MinisignKey& key, const std::string& signature_text, const std::string& data) {
    auto parsed_key = MinisignPublicKey::from_base64_file(key.setting());
    if (!parsed_key) return Failure{parsed_key.error()};
    auto signature = MinisignSignature::from_file_text(signature_text);
    if (!signature) return Failure{signature.error()};
    return minisign_verify(parsed_key.value(), signature.value(), data);
  }

  ScratchDir dir;
  MinisignKey ours, theirs;
  std::filesystem::path package;
  std::string package_bytes;
};

TEST_F(MinisignVerifierTest, AcceptsPrehashedAndLegacySignaturesOfTheTrustedKey) {
  EXPECT_TRUE(verify(ours, ours.sign(package), package_bytes).ok());
  // A legacy minisign signature covers the file's own bytes, while a prehashed one covers their
  // BLAKE2b hash, so the same package needs both paths.
  const std::string legacy = ours.sign(package, /*legacy=*/true);
  EXPECT_TRUE(verify(ours, legacy, package_bytes).ok());
  // The two algorithms are told apart by the signature line, not guessed.
  EXPECT_FALSE(MinisignSignature::from_file_text(legacy).value().prehashed);
  EXPECT_TRUE(MinisignSignature::from_file_text(ours.sign(package)).value().prehashed);
}

TEST_F(MinisignVerifierTest, RefusesWhatTheTrustedKeyDidNotSign) {
  const std::string good = ours.sign(package);
  std::string flipped = package_bytes;
  // Flips the lowest bit of one filler byte, turning 'p' (0x70) into 'q' (0x71) while the length
  // stays the same.
  flipped[1234] ^= 0x01;

  std::string edited_comment = good;
  const auto at = edited_comment.find("tolkaris test package");
  // The replacement has the same eight characters in upper case, so the layout of the file still
  // parses. Only the second signature, which also covers the trusted comment, can reveal the edit.
  edited_comment.replace(at, 8, "TOLKARIS");

  // Another key's signature relabelled with our key id: only the signature itself can catch it.
  auto their_sig = MinisignSignature::from_file_text(theirs.sign(package)).value();
  their_sig.key_id = MinisignPublicKey::from_base64_file(ours.setting()).value().key_id;

  struct Case {
    const char* name;
    Status result;
    const char* reason;
  };
  const Case cases[] = {
      {"another key", verify(ours, theirs.sign(package), package_bytes), "not with the trusted key"},
      {"flipped byte", verify(ours, good, flipped), "does not match the package"},
      {"truncated file", verify(ours, good, package_bytes.substr(0, package_bytes.size() - 1)),
       "does not match the package"},
      {"legacy, flipped byte", verify(ours, ours.sign(package, true), flipped), "does not match the package"},
      {"edited trusted comment", verify(ours, edited_comment, package_bytes), "trusted comment"},
      {"key id relabelled",
       minisign_verify(MinisignPublicKey::from_base64_file(ours.setting()).value(), their_sig, package_bytes),
       "does not match the package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.ok());
    EXPECT_NE(c.result.error().find(c.reason), std::string::npos) << c.result.error();
  }
}

TEST_F(MinisignVerifierTest, MalformedKeysAndSignatureFilesAreRefused) {
  EXPECT_FALSE(MinisignPublicKey::from_base64_file("not base64 at all!").ok());
  // The outer Base64 is sound and the two-line layout is right, but AAAA decodes to just three
  // bytes, too few for a key.
  EXPECT_FALSE(MinisignPublicKey::from_base64_file(testing::encode_base64("untrusted comment: x\nAAAA\n")).ok());
  EXPECT_TRUE(MinisignPublicKey::from_file_text(testing::read_file(ours.public_file)).ok());

  const std::string good = ours.sign(package);
  // The search starts before the final newline, so it finds the one that ends the third line.
  // Keeping text up to and including it drops only the last line, the signature over the trusted
  // comment.
  const std::string no_global = good.substr(0, good.rfind('\n', good.size() - 2) + 1);
  for (const std::string& text : {std::string(), std::string("trusted comment: x\n"), no_global, good.substr(0, 40)}) {
    EXPECT_FALSE(MinisignSignature::from_file_text(text).ok()) << text;
  }
}

}  // namespace
}  // namespace tolkaris::shell
