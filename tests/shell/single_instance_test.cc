#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(SingleInstance, SecondHolderIsRefusedUntilFirstEnds) {
  TempDir dir;
  {
    SingleInstance first(dir.path());
    ASSERT_TRUE(first.Acquired());
    first.Describe("pid 1, request port 7525");
    // Another open of the lock file, in this process or another, is refused.
    SingleInstance second(dir.path());
    EXPECT_FALSE(second.Acquired());
    EXPECT_EQ(second.Holder(), "pid 1, request port 7525");
    pid_t child = fork();
    if (child == 0) _exit(SingleInstance(dir.path()).Acquired() ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  SingleInstance again(dir.path());
  EXPECT_TRUE(again.Acquired());
}

}  // namespace
}  // namespace kelvane
