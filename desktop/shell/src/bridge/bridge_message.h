#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolkaris::shell {

// One command call sent by the page through the bridge.
struct BridgeCall {
  std::string command;
  nlohmann::ordered_json args;  // as sent; an object when the page sent none
};

// The call a bridge message asks for, or none when the text is not one of the bridge's own
// messages: not a JSON object, without the page's secret, or without a command name.
std::optional<BridgeCall> parse_bridge_message(std::string_view text, const std::string& secret);

}  // namespace tolkaris::shell
