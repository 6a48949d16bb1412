/*
 * Keeps a table of named commands and checks a call's arguments against their declared types
 * before the command runs. add() fills the table, resolve() finds and checks a command, and
 * run_checked() executes it and turns exceptions into failures. invoke() joins the last two, so a
 * call that fails its checks never reaches the command.
 */
#include "bridge/command_registry.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tolkaris::shell {
namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "a string";
    case ArgType::Number:
      return "a number";
    case ArgType::Integer:
      return "an integer";
    case ArgType::Boolean:
      return "a boolean";
  }
  return "a value";
}

// Commands read an integer argument as an int: a whole number outside that range is refused, since
// converting it would be undefined (the page can send 1e300 or 2^53).
bool is_int_value(const nlohmann::ordered_json& value) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  // Unsigned values come first because is_number_integer() is true for them too, and a huge one
  // would not fit the signed read below. 2147483647 passes, 2147483648 is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax);
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= kMin && n <= kMax;
  }
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  // Whole numbers written as floats are accepted: 3.0 passes, 3.5 fails the trunc test, and 1e300
  // is whole but out of range.
  return std::isfinite(d) && std::trunc(d) == d && d >= kMin && d <= kMax;
}

bool matches(ArgType type, const nlohmann::ordered_json& value) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::Number:
      return value.is_number();
    case ArgType::Integer:
      return is_int_value(value);
    case ArgType::Boolean:
      return value.is_boolean();
  }
  return false;
}

}  // namespace

void CommandRegistry::add(const std::string& name, std::vector<ArgSpec> args, CommandFn run, CommandThread thread) {
  // emplace() leaves an existing entry untouched and reports false, so a repeated name throws and
  // the first registration stays.
  if (!commands_.emplace(name, Command{std::move(args), std::move(run), thread}).second) {
    throw std::logic_error("command " + name + " is registered twice");
  }
}

Result<const Command*> CommandRegistry::resolve(const std::string& name, const nlohmann::ordered_json& args) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return Failure{"Unknown command: " + name};
  const Command& command = it->second;
  // Null stands for no arguments. It passes here, but a command that declares any is then refused
  // below as missing its first one.
  if (!args.is_null() && !args.is_object()) {
    return Failure{"Command " + name + " takes its arguments as an object"};
  }
  // Only declared arguments are checked, in declaration order, and the first problem is reported.
  // Extra ones are let through.
  for (const ArgSpec& spec : command.args) {
    if (!args.is_object() || !args.contains(spec.name)) {
      return Failure{"Command " + name + " is missing its argument " + spec.name};
    }
    if (!matches(spec.type, args.at(spec.name))) {
      return Failure{"Command " + name + ": argument " + spec.name + " must be " + type_name(spec.type)};
    }
  }
  // The pointer refers into the registry's own table, so it must not outlive the registry.
  return &command;
}

Result<nlohmann::ordered_json> CommandRegistry::run_checked(const std::string& name, const Command& command,
                                                            const nlohmann::ordered_json& args) {
  // Null becomes an empty object, so a command's code can look up keys without testing the type
  // first.
  const nlohmann::ordered_json object = args.is_object() ? args : nlohmann::ordered_json::object();
  try {
    return command.run(object);
  } catch (const std::exception& e) {
    return Failure{"Command " + name + " failed: " + e.what()};
  } catch (...) {
    return Failure{"Command " + name + " failed"};
  }
}

Result<nlohmann::ordered_json> CommandRegistry::invoke(const std::string& name,
                                                       const nlohmann::ordered_json& args) const {
  auto command = resolve(name, args);
  if (!command) return Failure{command.error()};
  return run_checked(name, *command.value(), args);
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

}  // namespace tolkaris::shell
