#include "internal/procreap/procreap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace juv::procreap {
namespace {

TEST(GoWait, ReapsTheChildInTheBackground) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(3);
  GoWait(pid);
  // A zombie still answers kill(pid, 0); only a reaped pid is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool reaped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (kill(pid, 0) != 0) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped) << "the child stayed a zombie";
}

TEST(GoWait, IgnoresPidsThatWereNeverStarted) {
  // Must neither wait for "any child" (-1) nor for the process group (0).
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  GoWait(0);
  GoWait(-1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid) << "someone else collected our child";
}

}  // namespace
}  // namespace juv::procreap
