/*
 * Holds the lookups behind a request's headers and query, and the splitting of a raw request
 * target. HeaderFields keeps a flat list and scans it on each call, so repeated names stay in
 * arrival order and get returns the earliest. Query names, unlike header names, are matched
 * exactly, after split_target has decoded them.
 */
#include "api/frame/http_exchange.h"

#include <algorithm>

#include "engine/net/percent_encoding.h"
#include "engine/support/text.h"

namespace tolkaris::api {
namespace {

// Folds A to Z alone, without the locale. The size test comes first because std::equal would
// otherwise read past the end of a shorter b.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

void HeaderFields::set(const std::string& name, std::string value) {
  erase(name);
  add(name, std::move(value));
}

void HeaderFields::erase(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_name(f.first, name); }),
      fields_.end());
}

std::size_t HeaderFields::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_name(f.first, name); }));
}

std::string HeaderFields::get(std::string_view name) const {
  const auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return same_name(f.first, name); });
  return it == fields_.end() ? std::string() : it->second;
}

std::vector<std::string> HeaderFields::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& f : fields_) {
    if (same_name(f.first, name)) values.push_back(f.second);
  }
  return values;
}

bool HttpRequest::has_param(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
}

std::string HttpRequest::param(std::string_view name) const {
  const auto it = std::find_if(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
  return it == query.end() ? std::string() : it->second;
}

// Searches the lowered copy but cuts the value from the original, since a boundary is
// case-sensitive.
std::string HttpRequest::multipart_boundary() const {
  const std::string type = header("Content-Type");
  const std::string lower = engine::ascii_lower(type);
  if (lower.rfind("multipart/form-data", 0) != 0) return {};
  const std::size_t at = lower.find("boundary=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(type).substr(at + 9);
  value = value.substr(0, value.find(';'));
  value = engine::trim_ascii_space(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

void split_target(std::string_view target, std::string& path, std::vector<std::pair<std::string, std::string>>& query) {
  const std::size_t mark = target.find('?');
  path = std::string(target.substr(0, mark));
  query.clear();
  if (mark == std::string_view::npos) return;
  const std::string_view text = target.substr(mark + 1);
  // Runs once more when at equals the size, which yields an empty pair and ends the loop. "a=1&&b"
  // gives ("a", "1") and ("b", ""); the empty piece between the ampersands is skipped.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('&', at), text.size());
    const std::string_view pair = text.substr(at, end - at);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // Decoding comes after the split, so an escaped "%26" or "%3D" stays inside its name or
      // value instead of cutting it.
      query.emplace_back(net::percent_decode(pair.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string() : net::percent_decode(pair.substr(eq + 1), true));
    }
    at = end + 1;
  }
}

}  // namespace tolkaris::api
