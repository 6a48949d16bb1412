/*
 * Turns the JSON text of a page's message into a command call, or into nothing when a check fails.
 */
#include "bridge/bridge_message.h"

namespace tolkaris::shell {

std::optional<BridgeCall> parse_bridge_message(std::string_view text, const std::string& secret) {
  // With exceptions off, bad text gives a discarded value, which the is_object() test rejects.
  const auto message = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto secret_it = message.find("secret");
  const auto command_it = message.find("cmd");
  if (secret_it == message.end() || *secret_it != secret || command_it == message.end() || !command_it->is_string()) {
    return std::nullopt;
  }
  return BridgeCall{command_it->get<std::string>(), message.value("args", nlohmann::ordered_json::object())};
}

}  // namespace tolkaris::shell
