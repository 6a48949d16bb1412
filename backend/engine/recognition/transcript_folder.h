#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

using WordTokenPtr = std::shared_ptr<const WordToken>;
// The final words the consumer still needs, then the current interim words. Tokens are shared.
using TranscriptSnapshot = std::vector<WordTokenPtr>;

// The folding of recognition results into snapshots: which words are new, which final results
// repeat an earlier one, and what a snapshot holds. Pure; no I/O.
class TranscriptFolder {
 public:
  // Folds one service message. A snapshot for every "Results" message that carries usable words;
  // nullopt for everything else. Throws nothing for odd content (a bad word entry is dropped).
  // `time_offset_s` is added to every word time: where the connection's audio starts on the
  // continuous clock.
  std::optional<TranscriptSnapshot> fold(const nlohmann::json& message, double time_offset_s = 0.0);
  // Forgets the current interim words (their connection is gone).
  void clear_interim() { interim_words_.clear(); }
  // Forgets the final words that end no later than `audio_s` plus the new-word margin (the consumer
  // has handled them and no later result can make them new), except the newest `keep_newest` of
  // them. Keeps a session's memory flat.
  void forget_final_through(double audio_s, std::size_t keep_newest = 0);

  [[nodiscard]] const std::vector<WordTokenPtr>& final_words() const { return final_words_; }
  [[nodiscard]] const std::vector<WordTokenPtr>& interim_words() const { return interim_words_; }
  [[nodiscard]] double final_audio_end() const { return final_audio_end_; }
  [[nodiscard]] const std::deque<std::string>& recent_final_keys() const { return recent_final_keys_; }

  // One "words" list turned into tokens of the given finality, dropping unusable entries.
  static std::vector<WordToken> convert_words(const nlohmann::json& words, bool is_final);

 private:
  std::vector<WordTokenPtr> final_words_;
  std::vector<WordTokenPtr> interim_words_;
  double final_audio_end_ = 0.0;
  std::deque<std::string> recent_final_keys_;  // at most 20, oldest first
};

}  // namespace tolkaris::engine
