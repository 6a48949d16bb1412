// The start readiness check against the hosted stand-in's account knobs.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api_routes_fixture.h"
#include "common/faults.h"

namespace tolkaris::api::test {
namespace {

TEST_F(ApiRoutesTest, StartReadinessFollowsTheAccount) {
  const struct {
    const char* name;
    std::function<void(localcloud::CloudUser&)> knobs;
    std::optional<std::string> refusal;
  } cases[] = {
      {"verified, ready voice", [](localcloud::CloudUser&) {}, std::nullopt},
      {"status error", [](localcloud::CloudUser& u) { u.status_error = true; },
       "Could not verify your account. Try again."},
      {"unverified", [](localcloud::CloudUser& u) { u.status_verified = false; }, "Please sign in again"},
      {"no voice", [](localcloud::CloudUser& u) { u.voice_status = "none"; }, "Personal voice is required"},
      {"voice processing", [](localcloud::CloudUser& u) { u.voice_status = "processing"; },
       "Personal voice is required"},
      {"voice switched off", [](localcloud::CloudUser& u) { u.voice_enabled = false; }, "Personal voice is required"},
  };
  for (const auto& c : cases) {
    // Rebuilds the user from id, email and password, which puts the other knobs back to their
    // defaults. Without this a knob set by one case, such as status_error, would still be on in
    // the next.
    set_demo_user([](localcloud::CloudUser& u) { u = localcloud::CloudUser{u.id, u.email, u.password}; });
    set_demo_user(c.knobs);
    EXPECT_EQ(can_start(ctx_->hosted(), local_->access_token()), c.refusal) << c.name;
  }
  // Without a token the account status is the failure status, which carries an error.
  EXPECT_EQ(can_start(ctx_->hosted(), ""), "Could not verify your account. Try again.");
  // An answer that is not JSON must lead to the same refusal as a reported status error, not to an
  // exception or a permitted start.
  local_->set_fault("user.status", localcloud::Fault{{}, 0, localcloud::FaultBody::not_json, "", 1});
  EXPECT_EQ(can_start(ctx_->hosted(), local_->access_token()), "Could not verify your account. Try again.");
}

}  // namespace
}  // namespace tolkaris::api::test
