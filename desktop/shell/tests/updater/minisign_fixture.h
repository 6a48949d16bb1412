#pragma once

// Key pairs and signatures made by the minisign program itself, so the updater's verifier is
// checked against the reference implementation of the format.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>
#include <stdlib.h>

#include "platform/process.h"

namespace tolkaris::shell::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string encode_base64(const std::string& data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string run_minisign(const std::vector<std::string>& args) {
  auto run = platform::run_captured("minisign", args, {}, std::chrono::seconds(20));
  if (!run) throw std::runtime_error("minisign did not run: " + run.error());
  if (run.value().exit_code != 0) {
    throw std::runtime_error("minisign failed: " + run.value().err + run.value().out);
  }
  return run.value().out;
}

// A key pair in `dir` (no password).
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  static MinisignKey generate(const std::filesystem::path& dir, const std::string& name) {
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    run_minisign({"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    return key;
  }

  // The updater's key setting: the Base64 text of the whole public-key file.
  [[nodiscard]] std::string setting() const { return encode_base64(read_file(public_file)); }

  // The text of a signature file for `file`; `legacy` signs the raw bytes ("Ed").
  [[nodiscard]] std::string sign(const std::filesystem::path& file, bool legacy = false,
                                 const std::string& trusted_comment = "tolkaris test package") const {
    const std::filesystem::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S", "-s",         secret_file.string(), "-x", sig.string(), "-t", trusted_comment,
                                  "-m", file.string()};
    if (legacy) args.insert(args.begin() + 1, "-l");
    run_minisign(args);
    return read_file(sig);
  }
};

}  // namespace tolkaris::shell::testing

namespace tolkaris::shell::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolkaris-updater-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolkaris::shell::testing
