#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/runtime_settings.h"

namespace tolkaris::engine {

// Every run of Unicode white space (no-break space included) becomes one blank; both ends trimmed.
std::string normalize_text(std::string_view text);
std::string normalize_text(const std::optional<std::string>& text);
inline std::string normalize_text(const char* text) { return text ? normalize_text(std::string_view(text)) : ""; }
inline std::string normalize_text(const std::string& text) { return normalize_text(std::string_view(text)); }

// Trims white space, then strips ( ) [ ] { } " ' from both ends; inner characters stay.
std::string clean_transcript_word(std::string_view word);

// Joins the non-empty words with single blanks, trimmed.
std::string words_to_text(const std::vector<WordToken>& words);

// Trims Unicode white space from both ends (UTF-8 aware).
std::string_view trim_unicode_space(std::string_view text);

// Trims ASCII white space (blank, tab, CR, LF, form feed, vertical tab) from both ends.
std::string_view trim_ascii_space(std::string_view text);

// ASCII letters lower- or upper-cased; every other byte (UTF-8 sequences included) unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace tolkaris::engine
