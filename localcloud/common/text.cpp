/*
 * Small ASCII text helpers that do not depend on the locale and return new strings, leaving their
 * input alone.
 */
#include "common/text.h"

namespace localcloud {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the +1: " ab\n" has first 1 and last 2, giving length 2.
  return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

std::string bearer_of(std::string_view authorization) {
  // The size test comes first, so a short or empty header yields "" at once.
  if (authorization.size() < 7 || ascii_lower(authorization.substr(0, 7)) != "bearer ") return {};
  std::string_view token = authorization.substr(7);
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  return std::string(token);
}

}  // namespace localcloud
