#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace localcloud {

// A language as the interface names it ("Spanish", "es", "spa" all give "spa"); empty when the
// name is unknown or means auto-detection.
std::string language_code(const std::string& name);

// The English name of a language code of language_code() ("spa" gives "Spanish"); empty when unknown.
std::string language_label(const std::string& code);
// Its two-letter code ("spa" gives "es").
std::string language_short_code(const std::string& code);

// Machine translation with the rule-based translator installed on this machine. Each language pair
// runs as one long-lived pipeline in null-flush mode, started on first use: a text goes in followed
// by NUL and its translation comes back followed by NUL, so a call costs milliseconds, not a start.
// Thread safety: every member function may be called from any thread; calls on one pair queue.
class TranslationEngine {
 public:
  struct Options {
    std::filesystem::path modes_dir = "/usr/share/apertium/modes";
    // A pipeline that has not answered in this long is stopped and started again on the next call.
    std::chrono::milliseconds timeout{15000};
  };

  TranslationEngine();
  explicit TranslationEngine(Options options);
  ~TranslationEngine();
  TranslationEngine(const TranslationEngine&) = delete;
  TranslationEngine& operator=(const TranslationEngine&) = delete;

  // The pair ("eng-spa") that translates `source` into `target`, when installed. An auto-detected
  // source is taken as English, the language the stand-ins hear.
  [[nodiscard]] std::optional<std::string> pair_for(const std::string& source, const std::string& target) const;
  [[nodiscard]] std::vector<std::string> installed_pairs() const;
  // The languages (codes of language_code()) that an installed pair translates `source` into.
  [[nodiscard]] std::vector<std::string> targets_of(const std::string& source) const;

  // The translation, or nullopt when no pair is installed or the pipeline failed.
  std::optional<std::string> translate(const std::string& source, const std::string& target, const std::string& text);
  // Starts the pair's pipeline and runs one text through it, so the first real call is fast.
  bool warm_up(const std::string& source, const std::string& target);

  void stop();  // idempotent; ends every pipeline

 private:
  class Pipeline;
  std::shared_ptr<Pipeline> pipeline(const std::string& pair);

  Options options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Pipeline>> pipelines_;
  bool stopped_ = false;
};

}  // namespace localcloud
