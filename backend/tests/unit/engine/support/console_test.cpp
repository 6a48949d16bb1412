/*
 * Captures standard output around two safe_print calls and compares it exactly: one blank between
 * values, a newline per call, one question mark per invalid byte, valid UTF-8 kept.
 */
#include <gtest/gtest.h>

#include "engine/support/console.h"

namespace tolkaris::engine {
namespace {

TEST(SafePrint, JoinsValuesWithBlanksAndReplacesUnprintableBytes) {
  ::testing::internal::CaptureStdout();
  safe_print("BRAIN RUNTIME SESSION CREATED", "session_id=abc", 42, 1.5);
  safe_print("bad", std::string("x\xff\xfey"), "Gr\u00fc\u00df");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "BRAIN RUNTIME SESSION CREATED session_id=abc 42 1.5\nbad x??y Gr\u00fc\u00df\n");
}

}  // namespace
}  // namespace tolkaris::engine
