// The stand-ins' certificate set, made by several starters at once (tests run in parallel and
// share one folder): every starter gets the same complete set, and its key fits its certificate.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/test_pki.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as empty text, without an error of its own.
std::string read_file(const fs::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    // Appends only the `n` bytes just read, as the last block is usually shorter than the buffer;
    // a count of zero ends the loop.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Loads both PEM files and lets OpenSSL compare the public key in the certificate with the private
// key. A file that is absent or doesn't parse counts as no fit.
bool key_fits_certificate(const localcloud::TestPki& pki) {
  // A null pointer is not passed to the deleter, so a failed open needs no special care.
  std::unique_ptr<FILE, int (*)(FILE*)> cert_file(std::fopen(pki.server_cert.c_str(), "rb"), &std::fclose);
  std::unique_ptr<FILE, int (*)(FILE*)> key_file(std::fopen(pki.server_key.c_str(), "rb"), &std::fclose);
  if (!cert_file || !key_file) return false;
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(cert_file.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr),
                                                     &EVP_PKEY_free);
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

TEST(TestPki, StartersRacingOnAnEmptyFolderAllGetOneMatchingSet) {
  // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/tolkaris-pki-race-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  for (int round = 0; round < 5; ++round) {
    // A folder name not used before in each round makes every round start with no set in place.
    const fs::path dir = root / std::to_string(round);
    constexpr int kStarters = 6;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> errors(kStarters);
    std::vector<std::string> keys(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&, i] {
        // An exception that left a thread's function would end the whole test program, so it is
        // kept as text for the main thread to report.
        try {
          const auto pki = localcloud::TestPki::ensure(dir);
          if (!key_fits_certificate(pki)) errors[i] = "the key does not fit the certificate";
          keys[i] = read_file(pki.server_key);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& t : starters) t.join();
    for (int i = 0; i < kStarters; ++i) {
      EXPECT_EQ(errors[i], "") << "starter " << i << " in round " << round;
      // Comparing with starter 0 catches a starter that got a matching pair of its own which
      // another starter then replaced.
      EXPECT_EQ(keys[i], keys[0]) << "starter " << i << " saw another key in round " << round;
    }
  }
  fs::remove_all(root);
}

}  // namespace
