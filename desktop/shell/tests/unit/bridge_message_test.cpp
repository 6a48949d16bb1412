/*
 * Feeds raw message texts to parse_bridge_message together with the expected secret "s3", and
 * checks which become a command with arguments and which yield an empty optional. A single loop
 * runs over one table, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/bridge_message.h"

namespace tolkaris::shell {
namespace {

using Json = nlohmann::ordered_json;

TEST(BridgeMessageTest, ReadsOnlyTheBridgesOwnMessages) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> command;  // none: refused
    Json args;
  } cases[] = {
      {"command with arguments", R"({"secret":"s3","cmd":"open_url","args":{"url":"https://a.test"}})", "open_url",
       Json{{"url", "https://a.test"}}},
      {"no arguments become an empty object", R"({"secret":"s3","cmd":"get_status"})", "get_status", Json::object()},
      {"arguments of another type are passed on to be refused by the registry",
       R"({"secret":"s3","cmd":"get_status","args":[1]})", "get_status", Json::array({1})},
      {"wrong secret", R"({"secret":"s4","cmd":"get_status"})", std::nullopt, {}},
      {"secret of another type", R"({"secret":3,"cmd":"get_status"})", std::nullopt, {}},
      {"no secret", R"({"cmd":"get_status"})", std::nullopt, {}},
      {"command name not a string", R"({"secret":"s3","cmd":["get_status"]})", std::nullopt, {}},
      {"no command", R"({"secret":"s3"})", std::nullopt, {}},
      {"not an object", R"(["s3","get_status"])", std::nullopt, {}},
      {"not JSON", R"({"secret":"s3","cmd":"get_status")", std::nullopt, {}},
      {"empty", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Refused texts must come back as an empty optional, not as an exception: the "not JSON" row
    // lacks its closing brace.
    const auto call = parse_bridge_message(c.text, "s3");
    // Stops on a mismatch, because a wrongly accepted row has no expected command and
    // dereferencing c.command below would be undefined.
    ASSERT_EQ(call.has_value(), c.command.has_value()) << c.name;
    if (!call) continue;
    EXPECT_EQ(call->command, *c.command) << c.name;
    EXPECT_EQ(call->args, c.args) << c.name;
  }
}

}  // namespace
}  // namespace tolkaris::shell
