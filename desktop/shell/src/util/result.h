#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tolkaris::shell {

// An expected failure: the plain English text that is handed back to the page.
struct Failure {
  std::string message;
};

// The value of an operation that can fail in an expected way, or the failure's text.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

using Done = std::monostate;
using Status = Result<Done>;

inline Status done() { return Done{}; }

}  // namespace tolkaris::shell
