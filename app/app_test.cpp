#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/flags.h"
#include "app/instance.h"
#include "app/netbind.h"

namespace juv::app {
namespace {

namespace fs = std::filesystem;

TEST(Flags, FormsDefaultsAndStop) {
  auto p = ParseHostFlags({"--port", "9000", "-host=0.0.0.0", "--no-browser", "rest", "--port=1"});
  ASSERT_EQ(p.outcome, FlagParse::kOk);
  EXPECT_EQ(p.flags.port, 9000);
  EXPECT_EQ(p.flags.host, "0.0.0.0");
  EXPECT_TRUE(p.flags.noBrowser);

  auto d = ParseHostFlags({});
  EXPECT_EQ(d.flags.port, 8765);
  EXPECT_EQ(d.flags.host, "auto");
  EXPECT_FALSE(d.flags.noBrowser);

  EXPECT_FALSE(ParseHostFlags({"-no-browser=false"}).flags.noBrowser);
  EXPECT_EQ(ParseHostFlags({"--", "--port", "1"}).flags.port, 8765);
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome want;
    std::string error;
  } cases[] = {
      {{"-help"}, FlagParse::kHelp, ""},
      {{"--port", "1", "-h"}, FlagParse::kHelp, ""},
      {{"--bogus"}, FlagParse::kError, "flag provided but not defined: -bogus"},
      {{"--port", "abc"}, FlagParse::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port"}, FlagParse::kError, "flag needs an argument: -port"},
      {{"-no-browser=maybe"}, FlagParse::kError, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"---port"}, FlagParse::kError, "bad flag syntax: ---port"},
  };
  for (const auto& c : cases) {
    auto p = ParseHostFlags(c.args);
    EXPECT_EQ(p.outcome, c.want) << c.args[0];
    EXPECT_EQ(p.error, c.error) << c.args[0];
  }
  std::string usage = UsageText();
  EXPECT_EQ(usage.rfind("Dùng: juv [cờ]\n", 0), 0u);
  EXPECT_NE(usage.find("cổng localhost ưu tiên (tự đổi nếu bận)"), std::string::npos);
  EXPECT_NE(usage.find("JUV_WS_ORIGIN_LOG=1.\n"), std::string::npos);
}

TEST(Bind, TailnetAddressChoice) {
  using A = std::vector<uint8_t>;
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 100, mapped[13] = 100, mapped[14] = 1, mapped[15] = 2;
  EXPECT_EQ(tailscaleIP({A{127, 0, 0, 1}, A{100, 100, 1, 2}}), "100.100.1.2");
  EXPECT_EQ(tailscaleIP({A{100, 128, 0, 1}}), "");
  EXPECT_EQ(tailscaleIP({A{100, 63, 0, 1}, A{100, 64, 0, 1}}), "100.64.0.1");
  EXPECT_EQ(tailscaleIP({mapped}), "100.100.1.2");
  EXPECT_EQ(tailscaleIP({}), "");
  EXPECT_EQ(resolveBindHost("10.1.2.3"), "10.1.2.3");
}

TEST(Version, NumericAndNewerRule) {
  EXPECT_TRUE(isNumericSemver(" 0.9.1048 "));
  EXPECT_TRUE(isNumericSemver("1.2-beta"));
  EXPECT_FALSE(isNumericSemver("1"));
  EXPECT_FALSE(isNumericSemver("dev"));
  EXPECT_FALSE(isNumericSemver("1..2"));
  EXPECT_FALSE(isNumericSemver("v1.2"));
  EXPECT_FALSE(isNumericSemver(""));

  EXPECT_TRUE(isNewerThanRunning("0.9.1047", "0.9.1048"));
  EXPECT_FALSE(isNewerThanRunning("0.9.1048-beta", "0.9.1048"));
  EXPECT_FALSE(isNewerThanRunning("0.9.1048", "0.9.1048"));
  EXPECT_FALSE(isNewerThanRunning("1.0.0", "0.9.1048"));
  EXPECT_TRUE(isNewerThanRunning("  ", "0.9.1048"));  // silent host counts as older
  EXPECT_FALSE(isNewerThanRunning("", "dev"));
  EXPECT_FALSE(isNewerThanRunning("weird", "0.9.1048"));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-app-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& body) { std::ofstream(dir + "/" + name) << body; }
  std::string dir;
};

using Instance = TempDir;

std::string readCmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST_F(Instance, StaleLockContentIsNoObstacle) {
  for (std::string content :
       {std::to_string(getpid()), std::string("abc"), std::string("-5"), std::string("999999999")}) {
    write("app.lock", content);
    EXPECT_FALSE(lockRunning(dir + "/app.lock").holds) << content;
    InstanceLock lock;
    ASSERT_TRUE(claimSingleInstance(dir, lock)) << content;
    std::ifstream f(dir + "/app.lock");
    std::string got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got, std::to_string(getpid()));
    lock.Release();
    EXPECT_FALSE(fs::exists(dir + "/app.lock"));
  }
}

// A live process holds the lock only when its command line names juv.
TEST_F(Instance, LiveHolderNeedsJuvInItsCommandLine) {
  for (const char* argv0 : {"juv-sleeper", "other-sleeper"}) {
    pid_t child = fork();
    if (child == 0) {
      execl("/bin/sleep", argv0, "5", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until the exec, the child's command line is this test's own.
    for (int i = 0; i < 500 && readCmdline(child).rfind(argv0, 0) != 0; ++i) usleep(10000);
    write("app.lock", std::to_string(child));
    auto h = lockRunning(dir + "/app.lock");
    EXPECT_EQ(h.pid, child);
    EXPECT_EQ(h.holds, std::string(argv0) == "juv-sleeper") << argv0;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(lockRunning(dir + "/app.lock").holds) << "ended " << argv0;
  }
}

TEST_F(Instance, SecondClaimWhileOSLockHeldIsRefused) {
  InstanceLock first;
  ASSERT_TRUE(claimSingleInstance(dir, first));
  // Same process: the pid check passes (own pid), but the OS lock refuses.
  InstanceLock second;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(claimSingleInstance(dir, second));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⛔ Đã có một bản JUV đang chạy trên kho " + dir), std::string::npos);
}

TEST_F(Instance, PortFileValidation) {
  struct {
    std::string body;
    int want;
  } cases[] = {{"9000\n", 9000}, {" 65535 ", 65535}, {"0", 0}, {"70000", 0}, {"word", 0}, {"", 0}};
  for (const auto& c : cases) {
    write("cong", c.body);
    EXPECT_EQ(readPortFile(dir + "/cong"), c.want) << c.body;
  }
  EXPECT_EQ(readPortFile(dir + "/missing"), 0);
}

TEST(Instance2, WaitPidIsBoundedAndRemoved) {
  setenv("JUV_WAIT_PID", std::to_string(getppid()).c_str(), 1);  // lives on
  auto t0 = std::chrono::steady_clock::now();
  waitPreviousPIDIfNeeded();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_EQ(std::getenv("JUV_WAIT_PID"), nullptr);

  setenv("JUV_WAIT_PID", "nonsense", 1);
  waitPreviousPIDIfNeeded();
  EXPECT_EQ(std::getenv("JUV_WAIT_PID"), nullptr);
}

}  // namespace
}  // namespace juv::app
