// Messages the page posts to the command bridge: parsed as the web host parses them, then resolved
// against a registry with an argument of every type and run as the bridge runs commands.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/bridge_message.h"
#include "bridge/command_registry.h"

namespace {

using tolkaris::shell::ArgType;
using tolkaris::shell::CommandRegistry;

const CommandRegistry& registry() {
  static const CommandRegistry* commands = [] {
    auto* r = new CommandRegistry();
    // Echoes what a command would read from its arguments, the way real commands use them.
    auto echo = [](const nlohmann::ordered_json& args) -> tolkaris::shell::Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json{
          {"args", args}, {"dump", args.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}};
    };
    r->add("get_status", {}, echo);
    r->add("start_recording", {{"language", ArgType::String}, {"sampleText", ArgType::String}}, echo);
    r->add("set_volume", {{"level", ArgType::Number}}, echo);
    r->add("install_update", {{"rid", ArgType::Integer}}, echo);
    r->add("set_enabled", {{"enabled", ArgType::Boolean}, {"name", ArgType::String}}, echo);
    r->add("fails", {}, [](const nlohmann::ordered_json&) -> tolkaris::shell::Result<nlohmann::ordered_json> {
      throw std::runtime_error("failed");
    });
    return r;
  }();
  return *commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = tolkaris::shell::parse_bridge_message(text, "fuzz-secret");
  if (!call) return 0;
  (void)registry().invoke(call->command, call->args);
  return 0;
}
