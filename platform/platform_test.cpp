#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace juv::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Process, AliveForSelfAndOthersButNotForZombiesOrBadPids) {
  EXPECT_EQ(SelfPid(), getpid());
  EXPECT_TRUE(ProcessAlive(SelfPid()));
  EXPECT_TRUE(ProcessAlive(1));  // exists even when we may not signal it
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  // Unreaped, the child is a zombie: ended although kill(pid, 0) succeeds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ProcessAlive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(kill(pid, 0), 0) << "child already reaped; the zombie case was not exercised";
  EXPECT_FALSE(ProcessAlive(pid));
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(Process, CmdlineJoinsArgumentsWithBlanks) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::optional<std::string> cmd;
  for (int i = 0; i < 500; ++i) {
    cmd = ProcessCmdline(pid);
    if (cmd && *cmd == "sleep 30") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(*cmd, "sleep 30");
  EXPECT_FALSE(ProcessCmdline(pid).has_value());
}

TEST(Process, SelfExePathIsThisProgram) {
  auto p = SelfExePath();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(fs::path(p.value()).filename(), "platform_test");
}

TEST(UserDirs, ConfigDirFollowsXdgThenHome) {
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/cfg", 1);
  EXPECT_EQ(UserConfigDir().value(), "/xdg/cfg");
  EXPECT_EQ(HomeDir().value(), "/home/someone");

  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(UserConfigDir().value(), "/home/someone/.config");

  setenv("XDG_CONFIG_HOME", "cfg", 1);
  auto rel = UserConfigDir();
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().message(), "đường dẫn $XDG_CONFIG_HOME không tuyệt đối");

  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "", 1);
  auto none = UserConfigDir();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "không có $XDG_CONFIG_HOME hay $HOME");
  // The password database still knows the home folder.
  auto home = HomeDir();
  ASSERT_TRUE(home.has_value());
  EXPECT_FALSE(home->empty());
}

TEST(Machine, IdHostnameRandomAndAddresses) {
  std::string id = RawMachineID();
  EXPECT_EQ(id.find_first_of(" \n\r\t"), std::string::npos) << "id not trimmed";
  EXPECT_FALSE(Hostname().empty());

  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));

  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  bool loopback = false;
  for (const auto& x : addrs.value()) {
    ASSERT_TRUE(x.size() == 4 || x.size() == 16);
    if (x == std::vector<uint8_t>{127, 0, 0, 1}) loopback = true;
  }
  EXPECT_TRUE(loopback);
}

TEST(Memory, FiguresAreConsistent) {
  TuneMemory();
  ReleaseFreeMemory();
  SysMem m = ReadSysMem();
  EXPECT_GT(m.total_kb, 0u);
  EXPECT_GT(m.used_kb, 0u);
  EXPECT_LE(m.used_kb, m.total_kb);
  EXPECT_GT(m.self_kb, 0u);
}

class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/platform_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string dir_, savedPath_;
};

TEST_F(OpenURLTest, RefusesWithoutDesktopSession) {
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "", 1);
  EXPECT_FALSE(OpenURL("http://127.0.0.1:1/").ok());
}

TEST_F(OpenURLTest, RunsOpenerWithTheUrlAndPlainSignals) {
  // A stand-in opener records its argument and its blocked/ignored signal masks.
  std::string out = dir_ + "/out";
  std::ofstream(dir_ + "/xdg-open") << "#!/bin/sh\ngrep -E '^Sig(Blk|Ign)' /proc/$$/status > " << out << ".tmp\n"
                                    << "printf '%s' \"$1\" >> " << out << ".arg\nmv " << out << ".tmp " << out << "\n";
  chmod((dir_ + "/xdg-open").c_str(), 0755);
  setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  setenv("DISPLAY", ":0", 1);

  BlockStopSignals();
  std::string url = "http://127.0.0.1:8765/?a=1&b=$(x) y";
  ASSERT_TRUE(OpenURL(url).ok());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(out + ".arg"), url);
  std::string masks = ReadFile(out);
  EXPECT_NE(masks.find("SigBlk:\t0000000000000000"), std::string::npos) << masks;
  EXPECT_NE(masks.find("SigIgn:\t0000000000000000"), std::string::npos) << masks;
}

TEST_F(OpenURLTest, MissingOpenerIsAnError) {
  setenv("PATH", dir_.c_str(), 1);  // no xdg-open there
  setenv("DISPLAY", ":0", 1);
  EXPECT_FALSE(OpenURL("http://127.0.0.1/").ok());
}

TEST(Signals, WaiterWakesForWakeAndForStopSignals) {
  BlockStopSignals();
  std::thread waker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WakeStopSignalWaiter();
  });
  EXPECT_EQ(WaitStopSignal(), 0);
  waker.join();

  kill(getpid(), SIGTERM);
  EXPECT_EQ(WaitStopSignal(), SIGTERM);
  kill(getpid(), SIGINT);
  EXPECT_EQ(WaitStopSignal(), SIGINT);
  // Broken pipes no longer end the process.
  EXPECT_EQ(signal(SIGPIPE, SIG_IGN), SIG_IGN);
}

}  // namespace
}  // namespace juv::platform
