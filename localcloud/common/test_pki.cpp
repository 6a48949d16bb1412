/*
 * Makes and stores a small certificate set with OpenSSL: a self-signed CA and a localhost server
 * certificate signed by it. TestPki::ensure returns an existing set at once; otherwise it takes a
 * file lock, looks again, builds keys and certificates in memory, and moves the PEM files into
 * place by renaming. OpenSSL objects are held by owning pointers, and check turns a failed step
 * into an exception, so an early exit still frees them.
 */
#include "common/test_pki.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace localcloud {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context gives OpenSSL the issuer and subject certificates, from which values such as "hash"
// and "keyid" are worked out. The public key must therefore be set on the certificate before this
// is called. X509_add_ext stores a copy, so the extension made here is still ours to free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool is_ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tolkaris local stand-ins"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is its own signer, which makes the CA self-signed; the signing
  // step falls back to its own key in the same way.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // "keyid" copies the issuer's subject key identifier, so the CA must already carry the one
    // added in the branch above.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set before it.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(const std::filesystem::path& path, const std::function<bool(FILE*)>& writer) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "opening a PEM file");
  const bool ok = writer(f);
  // Closed before the result is checked, so a failed writer does not leak the handle when check
  // throws.
  std::fclose(f);
  check(ok, "writing a PEM file");
}

// Holds an exclusive lock on a file for the life of the object.
class FileLock {
 public:
  // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and holding
  // the lock on.
  explicit FileLock(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    check(fd_ >= 0, "opening the PKI lock file");
    // A signal can interrupt the wait; just that case tries again, and another error throws.
    while (::flock(fd_, LOCK_EX) != 0) {
      check(errno == EINTR, "locking the PKI lock file");
    }
  }
  // Closing the descriptor also releases the flock.
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

TestPki TestPki::ensure(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  TestPki pki{dir, dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  const auto complete = [&] {
    return fs::exists(pki.ca_cert) && fs::exists(pki.server_cert) && fs::exists(pki.server_key);
  };
  if (complete()) return pki;
  // The directory must exist before the lock file can be opened in it.
  fs::create_directories(dir);
  // Processes starting together (tests run in parallel) make the set once: the others wait here and
  // then find it complete. Without the lock each would write its own key and certificates over the
  // others', and a server could load one process's key with another's certificate.
  FileLock lock(dir / ".lock");
  if (complete()) return pki;

  // If even one file is missing, the whole set is made anew. The CA key lives in memory alone and
  // is not written out, so an old CA could not sign a new server certificate.
  Pkey ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "Tolkaris Test CA", nullptr, nullptr, 1, true);
  Pkey server_key = make_key();
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);

  // Written under temporary names and renamed, the CA last, so a reader that does not take the lock
  // never sees half a set.
  const auto tmp = [](const fs::path& p) { return fs::path(p.string() + ".tmp"); };
  write_pem(tmp(pki.server_key), [&](FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  write_pem(tmp(pki.server_cert),
            [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1; });
  write_pem(tmp(pki.ca_cert), [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  // A rename within one directory replaces the target in one step, so a reader meets either the
  // old file or the whole new one.
  fs::rename(tmp(pki.server_key), pki.server_key);
  fs::rename(tmp(pki.server_cert), pki.server_cert);
  fs::rename(tmp(pki.ca_cert), pki.ca_cert);
  return pki;
}

}  // namespace localcloud
