#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace tolkaris::shell {

enum class ArgType { String, Number, Integer, Boolean };

struct ArgSpec {
  std::string name;  // camel-case key in the argument object
  ArgType type;
};

// Where a command runs: page-callable window and app operations touch the window and run on the
// UI thread at once; the updater's network operations run on the updater's own worker, so a slow
// download never holds up the backend commands; every other command runs on the command worker,
// one at a time in call order.
enum class CommandThread { Worker, Ui, Updater };

using CommandFn = std::function<Result<nlohmann::ordered_json>(const nlohmann::ordered_json& args)>;

struct Command {
  std::vector<ArgSpec> args;
  CommandFn run;
  CommandThread thread = CommandThread::Worker;
};

// The named commands the page may call. Names outside the registry, and calls with a missing or
// mistyped argument, are refused before any command runs; extra arguments are ignored.
// Thread safety: add() during start-up only; the rest may be called from any thread afterwards.
class CommandRegistry {
 public:
  void add(const std::string& name, std::vector<ArgSpec> args, CommandFn run,
           CommandThread thread = CommandThread::Worker);

  // The command and its checked arguments, or the refusal text.
  Result<const Command*> resolve(const std::string& name, const nlohmann::ordered_json& args) const;
  // resolve() then run the command to completion; an exception becomes an error text.
  Result<nlohmann::ordered_json> invoke(const std::string& name, const nlohmann::ordered_json& args) const;
  static Result<nlohmann::ordered_json> run_checked(const std::string& name, const Command& command,
                                                    const nlohmann::ordered_json& args);

  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::map<std::string, Command> commands_;
};

}  // namespace tolkaris::shell
