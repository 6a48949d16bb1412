#include "bridge/command_registry.h"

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

bool matches(ArgType type, const nlohmann::ordered_json& value) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::Number:
      return value.is_number();
    case ArgType::Integer:
      return value.is_number_integer() ||
             (value.is_number_float() && value.get<double>() == static_cast<double>(value.get<long long>()));
    case ArgType::Boolean:
      return value.is_boolean();
  }
  return false;
}

}  // namespace

void CommandRegistry::add(const std::string& name, std::vector<ArgSpec> args, CommandFn run, CommandThread thread) {
  if (!commands_.emplace(name, Command{std::move(args), std::move(run), thread}).second) {
    throw std::logic_error("command " + name + " is registered twice");
  }
}

Result<const Command*> CommandRegistry::resolve(const std::string& name, const nlohmann::ordered_json& args) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return Failure{"Unknown command: " + name};
  const Command& command = it->second;
  if (!args.is_null() && !args.is_object()) {
    return Failure{"Command " + name + " takes its arguments as an object"};
  }
  for (const ArgSpec& spec : command.args) {
    if (!args.is_object() || !args.contains(spec.name)) {
      return Failure{"Command " + name + " is missing its argument " + spec.name};
    }
    if (!matches(spec.type, args.at(spec.name))) {
      return Failure{"Command " + name + ": argument " + spec.name + " must be " + type_name(spec.type)};
    }
  }
  return &command;
}

Result<nlohmann::ordered_json> CommandRegistry::run_checked(const std::string& name, const Command& command,
                                                    const nlohmann::ordered_json& args) {
  const nlohmann::ordered_json object = args.is_object() ? args : nlohmann::ordered_json::object();
  try {
    return command.run(object);
  } catch (const std::exception& e) {
    return Failure{"Command " + name + " failed: " + e.what()};
  } catch (...) {
    return Failure{"Command " + name + " failed"};
  }
}

Result<nlohmann::ordered_json> CommandRegistry::invoke(const std::string& name, const nlohmann::ordered_json& args) const {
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
