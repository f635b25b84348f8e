#include "platform/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace juv::platform {
namespace {

std::string ReadAll(Child& c) {
  std::string out;
  char buf[256];
  long n;
  while ((n = c.ReadStdout(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Child, PipesEnvironmentAndExitTexts) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "cat; echo \"[$FOO][$HOME]\"; exit 3"};
  spec.env = std::vector<std::string>{"FOO=bar"};
  spec.pipeStdin = spec.pipeStdout = true;
  auto c = StartChild(spec);
  ASSERT_TRUE(c) << c.error().msg;
  ASSERT_TRUE((*c)->WriteAll("echoed\n", 7));
  (*c)->CloseStdin();
  EXPECT_EQ(ReadAll(**c), "echoed\n[bar][]\n");
  EXPECT_EQ((*c)->Wait(), "exit status 3");
  EXPECT_EQ((*c)->Wait(), "exit status 3");
  EXPECT_FALSE((*c)->WriteAll("x", 1));
}

TEST(Child, KillAndStartFailures) {
  ChildSpec spec;
  spec.argv = {"sleep", "30"};
  auto c = StartChild(spec);
  ASSERT_TRUE(c) << c.error().msg;
  (*c)->Kill();
  EXPECT_EQ((*c)->Wait(), "signal: killed");
  (*c)->Kill();  // collected: no signal goes to a reused id

  spec.argv = {"/nonexistent/program"};
  EXPECT_FALSE(StartChild(spec));
  spec.argv = {"no-such-program-anywhere"};
  EXPECT_FALSE(StartChild(spec));
  spec.argv = {"/etc/hostname"};  // not executable
  EXPECT_FALSE(StartChild(spec));
}

TEST(Child, ATiedChildOutlivesTheThreadThatStartedIt) {
  // The death signal follows the forking thread, not the process: a child
  // started from a short-lived task must still run after the task ends.
  std::shared_ptr<Child> c;
  std::thread([&] {
    ChildSpec spec;
    spec.argv = {"sleep", "30"};
    spec.dieWithHost = true;
    auto r = StartChild(spec);
    ASSERT_TRUE(r) << r.error().msg;
    c = *r;
  }).join();
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(ProcessAlive(c->pid()));  // not a zombie either
  c->Kill();
  EXPECT_EQ(c->Wait(), "signal: killed");
}

}  // namespace
}  // namespace juv::platform
