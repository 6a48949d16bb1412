#pragma once

#include <stdexcept>
#include <string_view>

namespace tolkaris::engine {

// A runtime error of the engine that says what the console lines call its type ("NetworkError",
// "BrainError", ...), so that the code printing an error need not know every kind the engine raises.
class NamedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  [[nodiscard]] virtual std::string_view type_name() const noexcept = 0;
};

}  // namespace tolkaris::engine
