#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tolkaris::shell::platform {
namespace {

// A spawned program keeps standard input, output and error and nothing else of the shell's.
TEST(SpawnedChild, InheritsNoDescriptorAboveStandardError) {
  // Opened without close-on-exec, the way a library might hold a socket or file.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const int high = ::dup2(leaky, 57);
  ASSERT_EQ(high, 57);
  const std::string probe = "for fd in " + std::to_string(leaky) +
                            " 57; do if [ -e /proc/$$/fd/$fd ]; then echo open $fd; fi; done; echo done";
  const auto run = run_captured("/bin/sh", {"-c", probe}, {}, std::chrono::seconds(10));
  ::close(leaky);
  ::close(high);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().exit_code, 0);
  EXPECT_EQ(run.value().out, "done\n");
}

}  // namespace
}  // namespace tolkaris::shell::platform
