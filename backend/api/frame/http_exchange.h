#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolkaris::api {

// Header fields in arrival order; names compare without regard to case.
class HeaderFields {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void set(const std::string& name, std::string value);
  void erase(std::string_view name);

  [[nodiscard]] bool has(std::string_view name) const { return count(name) > 0; }
  [[nodiscard]] std::size_t count(std::string_view name) const;
  // The first value of the field, or "" when absent.
  [[nodiscard]] std::string get(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
  [[nodiscard]] std::size_t size() const { return fields_.size(); }

  using Field = std::pair<std::string, std::string>;
  [[nodiscard]] auto begin() const { return fields_.begin(); }
  [[nodiscard]] auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// One request as a route sees it. The body is whole for ordinary routes and empty for streamed
// ones, which take it as it arrives (BodySink).
struct HttpRequest {
  std::string method;                                      // as sent ("GET", "PATCH", ...)
  std::string target;                                      // the request target as sent ("/api/audio/devices?fresh=1")
  std::string path;                                        // the target up to "?", not decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string version = "HTTP/1.1";
  HeaderFields headers;
  std::string body;
  std::string remote_addr;  // the peer's address ("127.0.0.1", "::1")

  [[nodiscard]] std::string header(std::string_view name) const { return headers.get(name); }
  [[nodiscard]] bool has_header(std::string_view name) const { return headers.has(name); }
  [[nodiscard]] bool has_param(std::string_view name) const;
  // The first value of the query parameter, or "" when absent.
  [[nodiscard]] std::string param(std::string_view name) const;
  // The boundary of a multipart/form-data body, or "" when the body is not one (or names none).
  [[nodiscard]] std::string multipart_boundary() const;
};

// Splits a request target into its path and its decoded query parameters ("+" is a blank).
void split_target(std::string_view target, std::string& path, std::vector<std::pair<std::string, std::string>>& query);

// One answer. A status that carries no body (1xx, 204, 304) is sent without one.
struct HttpResponse {
  int status = 200;
  HeaderFields headers;
  std::string body;
  // Runs on a handler thread once the answer has been sent (the shutdown route ends the process).
  std::function<void()> after_sent;

  void set_content(std::string content, std::string content_type) {
    body = std::move(content);
    headers.set("Content-Type", std::move(content_type));
  }
};

}  // namespace tolkaris::api
