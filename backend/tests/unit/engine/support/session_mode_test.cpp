// The session mode's names in the hosted service's requests, both ways.
#include <gtest/gtest.h>

#include "engine/support/session_mode.h"

namespace tolkaris::engine {
namespace {

TEST(SessionMode, NamesRoundTrip) {
  for (const SessionMode mode : {SessionMode::listen, SessionMode::broadcast}) {
    EXPECT_EQ(session_mode_from_string(to_string(mode)), mode) << to_string(mode);
  }
  EXPECT_EQ(to_string(SessionMode::listen), "listen");
  EXPECT_EQ(to_string(SessionMode::broadcast), "broadcast");
}

TEST(SessionMode, AnyOtherNameStandsForListen) {
  for (const char* name : {"", "testing", "broadcasting", "Broadcast", " broadcast"}) {
    EXPECT_EQ(session_mode_from_string(name), SessionMode::listen) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace tolkaris::engine
