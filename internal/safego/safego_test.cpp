#include "internal/safego/safego.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <thread>

namespace juv::safego {
namespace {

namespace fs = std::filesystem;

class SafegoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safego_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string LogsDir() const { return root_ + "/xdg/juv/logs"; }
  std::string PanicLog() const { return LogsDir() + "/panic.log"; }
  std::string ReadPanicLog() const {
    std::ifstream in(PanicLog(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  std::string root_;
};

TEST_F(SafegoTest, CrashInGoIsLoggedAndAppendedToPanicLog) {
  testing::internal::CaptureStderr();
  Go("lenh_may/hoi", [] { throw std::runtime_error("boom"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ReadPanicLog().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find(" PANIC thu hồi tại lenh_may/hoi: boom\n"), std::string::npos) << err;
  std::string log = ReadPanicLog();
  EXPECT_TRUE(std::regex_search(log, std::regex("^=== \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d) "
                                                "PANIC tại lenh_may/hoi: boom ===\n")))
      << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
  EXPECT_EQ(Mode(LogsDir()), 0755u);
  EXPECT_EQ(Mode(PanicLog()), 0644u);
}

TEST_F(SafegoTest, EntriesAreAppendedWithTheLocalOffset) {
  setenv("TZ", "UTC", 1);
  testing::internal::CaptureStderr();
  GhiVoiStack("a", "one", "stack-a\n");
  setenv("TZ", "XYZ-7", 1);  // seven hours east of UTC
  GhiVoiStack("b", "two", "stack-b\n");
  testing::internal::GetCapturedStderr();
  unsetenv("TZ");

  std::string log = ReadPanicLog();
  EXPECT_TRUE(std::regex_match(log, std::regex("=== [0-9T:-]{19}Z PANIC tại a: one ===\nstack-a\n\n\n"
                                               "=== [0-9T:-]{19}\\+07:00 PANIC tại b: two ===\nstack-b\n\n\n")))
      << log;
}

TEST_F(SafegoTest, StackIsCutAtExactly16KiBInBothOutputs) {
  std::string stack = std::string(kStackMax, 'x') + std::string(5000, 'y');
  testing::internal::CaptureStderr();
  GhiVoiStack("t", "v", stack);
  std::string err = testing::internal::GetCapturedStderr();

  std::string kept = "PANIC thu hồi tại t: v\n" + std::string(kStackMax, 'x') + "\n";
  EXPECT_NE(err.find(kept), std::string::npos);
  EXPECT_EQ(err.find('y'), std::string::npos);
  std::string log = ReadPanicLog();
  EXPECT_NE(log.find(" PANIC tại t: v ===\n" + std::string(kStackMax, 'x') + "\n\n"), std::string::npos);
  EXPECT_EQ(log.find('y'), std::string::npos);
}

TEST_F(SafegoTest, RunWithoutCrashWritesNothing) {
  testing::internal::CaptureStderr();
  bool ran = false;
  safego::Run("quiet", [&] { ran = true; });
  Ghi("quiet", std::exception_ptr());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(LogsDir()));
}

TEST_F(SafegoTest, RunSwallowsAnyThrownValue) {
  testing::internal::CaptureStderr();
  safego::Run("s", [] { throw std::string("text value"); });
  safego::Run("i", [] { throw 42; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PANIC thu hồi tại s: text value\n"), std::string::npos) << err;
  EXPECT_NE(err.find("PANIC thu hồi tại i: "), std::string::npos) << err;
  std::string log = ReadPanicLog();
  EXPECT_NE(log.find("PANIC tại s: text value ==="), std::string::npos);
  EXPECT_NE(log.find("PANIC tại i: "), std::string::npos);
}

TEST_F(SafegoTest, MissingConfigDirStillLogsTheLine) {
  setenv("XDG_CONFIG_HOME", "not/absolute", 1);
  testing::internal::CaptureStderr();
  safego::Run("x", [] { throw std::runtime_error("lost"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PANIC thu hồi tại x: lost\n"), std::string::npos);
  EXPECT_FALSE(fs::exists("not"));
}

TEST(StackSnapshot, NamesTheCallerAndStaysWithinTheLimit) {
  std::string s = StackSnapshot();
  EXPECT_FALSE(s.empty());
  EXPECT_LE(s.size(), kStackMax);
  EXPECT_NE(s.find("safego_test"), std::string::npos) << s;
}

}  // namespace
}  // namespace juv::safego
