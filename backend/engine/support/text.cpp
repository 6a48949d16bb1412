/*
 * Trims, collapses, joins and changes the case of UTF-8 text. The Unicode-aware functions walk the
 * bytes with decode_at, which yields a code point and its length, and ask is_unicode_space about
 * it; the ASCII ones look at single bytes. The two trim functions return views into the caller's
 * buffer, which must outlive them, while the others return strings of their own.
 */
#include "engine/support/text.h"

#include <cstdint>

namespace tolkaris::engine {
namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and so counts as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 code point at `i`. A malformed sequence yields a non-space marker of length 1,
// so stray bytes are kept as they are and never mistaken for white space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  constexpr char32_t kInvalid = 0x110000;
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  const std::size_t extra = (b0 >= 0xF0 && b0 < 0xF8) ? 3 : (b0 >= 0xE0) ? 2 : (b0 >= 0xC0) ? 1 : 0;
  // A continuation byte in lead position, or a sequence cut off by the end of the text, is
  // malformed; len stays 1, so the caller moves on by one byte.
  if (extra == 0 || i + extra >= s.size()) return kInvalid;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes. E3 80 80
  // gives 3, then 0xC0, then 0x3000, the ideographic space.
  char32_t cp = b0 & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = extra + 1;
  return cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  // UTF-8 is decoded forwards, so the end is found by remembering where the last non-space
  // stopped. For " a b " begin is 1 and this ends at 4, giving "a b"; for all-blank text both
  // equal the size and the result is empty.
  std::size_t last_non_space_end = begin;
  while (end < text.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, end, len);
    end += len;
    if (!is_unicode_space(c)) last_non_space_end = end;
  }
  return text.substr(begin, last_non_space_end - begin);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string normalize_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, i, len);
    if (is_unicode_space(c)) {
      // A blank is only noted here and written before the next visible character, so leading and
      // trailing runs leave nothing behind.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string normalize_text(const std::optional<std::string>& text) {
  return text ? normalize_text(std::string_view(*text)) : std::string();
}

std::string clean_transcript_word(std::string_view word) {
  constexpr std::string_view kWrappers = "()[]{}\"'";
  // Wrappers are looked for only at the very ends, so outer white space has to go first. The
  // apostrophe inside "don't" stays.
  std::string_view w = trim_unicode_space(word);
  while (!w.empty() && kWrappers.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && kWrappers.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return std::string(w);
}

std::string words_to_text(const std::vector<WordToken>& words) {
  std::string out;
  for (const auto& token : words) {
    if (token.word.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += token.word;
  }
  // The trimmed view points into the local string, so it is copied before that string goes away.
  return std::string(trim_unicode_space(out));
}

}  // namespace tolkaris::engine
