#include "internal/execx/execx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace juv::execx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Seen {
  std::string ten, dir, err;
  std::vector<std::string> args;
  int calls = 0;
};
Seen seen;
std::mutex seenMu;

void record(const std::string& ten, const std::string& dir, const std::vector<std::string>& args,
            const std::string& err) {
  std::lock_guard<std::mutex> lk(seenMu);
  seen = {ten, dir, err, args, seen.calls + 1};
}
void throwing(const std::string&, const std::string&, const std::vector<std::string>&, const std::string&) {
  throw std::runtime_error("hook fault");
}

class ExecxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = {};
    DatGhiLoi(&record);
    tmp_ = fs::temp_directory_path() / ("execx-" + std::to_string(::getpid()));
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    DatGhiLoi(nullptr);
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ExecxTest, KiemTraNamesWhatIsWrong) {
  std::string file = (tmp_ / "f").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string ten, dir, want;  // want: "" = ok, else the exact text or its tail
  } cases[] = {
      {"", "", "exec: \"\": tên lệnh rỗng"},
      {"sh", "", ""},
      {"sh", tmp_.string(), ""},
      {"/bin/sh", "", ""},
      {tmp_.string(), "", "execx " + tmp_.string() + ": là thư mục"},
      {"sh", file, "execx-dir " + file + ": không phải thư mục"},
      {"sh", (tmp_ / "none").string(), "execx-dir " + (tmp_ / "none").string() + ": No such file or directory"},
      {"/no/such/prog", "", "execx /no/such/prog: No such file or directory"},
      {"juv-no-such-program-x", "", "exec: \"juv-no-such-program-x\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    Status st = KiemTra(c.ten, c.dir);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.ten << " " << st.error().msg;
    } else {
      ASSERT_FALSE(st.ok()) << c.ten;
      EXPECT_EQ(st.error().msg, c.want);
    }
  }
  EXPECT_EQ(seen.calls, 0);  // KiemTra alone never reports
}

TEST_F(ExecxTest, KiemTraCmdReportsEveryFailure) {
  EXPECT_EQ(KiemTraCmd(nullptr).error().msg, "execx: cmd nil");
  EXPECT_EQ(seen.calls, 0);

  Cmd missing = Lenh("juv-no-such-program-x", {"a", "b"});
  ASSERT_FALSE(KiemTraCmd(&missing).ok());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.ten, "juv-no-such-program-x");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(endsWith(seen.err, "executable file not found in $PATH"));

  Cmd badDir = Lenh("sh", {}, (tmp_ / "none").string());
  ASSERT_FALSE(KiemTraCmd(&badDir).ok());
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.dir, (tmp_ / "none").string());

  Cmd good = Lenh("sh", {"-c", "true"});
  EXPECT_TRUE(KiemTraCmd(&good).ok());
  EXPECT_EQ(seen.calls, 2);
}

TEST_F(ExecxTest, NganInterleavesRaKeepsStdoutOnly) {
  const std::vector<std::string> args = {"-c", "echo 1; echo 2 >&2; echo 3"};
  KetQua both = Ngan("sh", args);
  EXPECT_TRUE(both.status.ok());
  EXPECT_EQ(both.out, "1\n2\n3\n");
  KetQua out = Ra("sh", args);
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.out, "1\n3\n");
}

TEST_F(ExecxTest, ArgumentsAreNeverShellText) {
  KetQua r = Ra("printf", {"%s|", "a b", "$(echo no)", ";rm -rf x"});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "a b|$(echo no)|;rm -rf x|");
}

TEST_F(ExecxTest, FolderExitCodeAndSignal) {
  KetQua r = Chay(0ms, false, tmp_.string(), "pwd", {});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, fs::canonical(tmp_).string() + "\n");

  KetQua bad = Chay(0ms, true, "", "sh", {"-c", "echo partial; exit 3"});
  EXPECT_EQ(bad.status.error().msg, "exit status 3");
  EXPECT_EQ(bad.out, "partial\n");

  KetQua sig = Chay(0ms, true, "", "sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(sig.status.error().msg, "signal: terminated");
  EXPECT_EQ(seen.calls, 0);  // ordinary failures are not reported
}

TEST_F(ExecxTest, DeadlineEndsTheWholeProcessGroup) {
  std::string pidFile = (tmp_ / "bg.pid").string();
  auto t0 = std::chrono::steady_clock::now();
  KetQua r = Chay(300ms, true, "", "sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; wait"});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.status.ok());
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 250ms);
  int bg = 0;
  std::ifstream(pidFile) >> bg;
  ASSERT_GT(bg, 0);
  // The background sleep was in the same group: it must be gone, or be a
  // zombie waiting for whoever adopted it.
  auto alive = [bg] {
    std::ifstream f("/proc/" + std::to_string(bg) + "/stat");
    std::string pid, comm, state;
    if (!(f >> pid >> comm >> state)) return false;
    return state != "Z" && state != "X";
  };
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(ExecxTest, ZeroLimitMeansDefaultNotInstant) {
  KetQua r = Chay(0ms, false, "", "sh", {"-c", "sleep 0.3; echo done"});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(ExecxTest, MissingProgramOrInterpreterReachesTheHook) {
  KetQua r = Ra("juv-no-such-program-x", {"x"});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.ten, "juv-no-such-program-x");
  EXPECT_EQ(seen.dir, "");
  EXPECT_EQ(seen.args, std::vector<std::string>{"x"});
  EXPECT_EQ(seen.err, r.status.error().msg);

  // The file exists but its interpreter does not: the start fails "not found".
  std::string script = (tmp_ / "s").string();
  std::ofstream(script) << "#!/no/such/interpreter\n";
  fs::permissions(script, fs::perms::owner_all);
  KetQua s = Ra(script, {});
  ASSERT_FALSE(s.status.ok());
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.ten, script);
}

TEST_F(ExecxTest, FaultyHookIsSwallowed) {
  DatGhiLoi(&throwing);
  KetQua r = Ra("juv-no-such-program-x", {});
  EXPECT_FALSE(r.status.ok());
}

}  // namespace
}  // namespace juv::execx
