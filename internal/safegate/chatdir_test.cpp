#include "internal/safegate/chatdir.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace juv::safegate {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string docHet(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ChatFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/safegate-cfgXXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    c_ = t;
  }
  void TearDown() override { fs::remove_all(c_); }
  std::string c_;
};

TEST_F(ChatFiles, ChatIdRule) {
  for (std::string bad : std::vector<std::string>{"a/b", "", std::string(65, 'a'), "a.b", "..", "a b"}) {
    auto r = ThuMucConv(c_, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().msg, "conv_id không hợp lệ");
  }
  EXPECT_EQ(ThuMucConv(c_, std::string(64, 'a')).value(), c_ + "/safe/" + std::string(64, 'a'));
  EXPECT_EQ(ThuMucConv(c_, "Ab_9-x").value(), c_ + "/safe/Ab_9-x");
  EXPECT_FALSE(fs::exists(c_ + "/safe"));  // not created here
}

TEST_F(ChatFiles, DecisionLogLinesAndRotation) {
  const std::string dir = c_ + "/safe/conv1";
  ghiNhatKyTen(dir, kTepNhatKy, "DENY", "a\tb");
  auto lines = docHang(dir + "/decisions.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\tDENY\ta b)")) << lines[0];
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/decisions.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Exactly the limit: appended to. One byte more: moved to ".1" first.
  const std::string log = dir + "/decisions.log";
  fs::resize_file(log, kMaxNhatKy);
  ghiNhatKyTen(dir, kTepNhatKy, "ALLOW", "x");
  EXPECT_FALSE(fs::exists(log + ".1"));
  EXPECT_GT(fs::file_size(log), kMaxNhatKy);
  const auto big = fs::file_size(log);
  ghiNhatKyTen(dir, kTepNhatKy, "NOTICE", "y\nz");
  ASSERT_TRUE(fs::exists(log + ".1"));
  EXPECT_EQ(fs::file_size(log + ".1"), big);
  lines = docHang(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("\tNOTICE\ty z")) << lines[0];

  ghiNhatKySom(c_, "sớm");
  lines = docHang(c_ + "/safe/decisions-som.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("\tDENY\tsớm"));
  ghiNhatKySom("", "nothing");  // no folder, no failure

  GhiCanary(c_, "conv1", "claude", "spawn", std::nullopt);
  GhiCanary(c_, "conv1", "codex", "giua_phien", std::string("hook\tchết"));
  GhiCanary(c_, "bad/id", "codex", "spawn", std::nullopt);
  lines = docHang(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with("\tCANARY\thook agent=claude luc=spawn ket_qua=ok")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("\tCANARY\thook agent=codex luc=giua_phien ket_qua=hong lydo=hook chết")) << lines[2];
}

TEST_F(ChatFiles, AppendNeverThroughALink) {
  const std::string secret = c_ + "/token.json";
  std::ofstream(secret) << "T";
  fs::create_directories(c_ + "/safe/v");
  ASSERT_EQ(symlink(secret.c_str(), (c_ + "/safe/v/decisions.log").c_str()), 0);
  auto r = moGhiThem(c_ + "/safe/v/decisions.log");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "decisions.log không phải tệp thường");
  ghiNhatKyTen(c_ + "/safe/v", kTepNhatKy, "DENY", "m");
  EXPECT_EQ(docHet(secret), "T");
  ASSERT_EQ(mkfifo((c_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(moGhiThem(c_ + "/fifo").error().msg, "fifo không phải tệp thường");
  fs::create_directories(c_ + "/dir");
  EXPECT_EQ(moGhiThem(c_ + "/dir").error().msg, "dir không phải tệp thường");
  EXPECT_TRUE(moGhiThem(c_ + "/new/deep/f.log").ok());
}

TEST_F(ChatFiles, LineFileBounds) {
  const std::string p = c_ + "/lines";
  std::ofstream(p) << "first\r\n" << std::string(262145, 'x') << "\nthird\n";
  EXPECT_EQ(docHang(p), (std::vector<std::string>{"first"}));
  std::ofstream(p) << "a\n" << std::string(262144, 'y') << "\nlast";
  auto l = docHang(p);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2], "last");
  // The running total stops before the line that would pass 1 MiB.
  {
    std::ofstream out(p);
    for (int i = 0; i < 5; ++i) out << std::string(262143, 'a' + i) << "\n";
  }
  EXPECT_EQ(docHang(p).size(), 4u);
  EXPECT_TRUE(docHang(c_ + "/missing").empty());
  EXPECT_TRUE(docHang(c_).empty());
  EXPECT_EQ(lamSach("a\x01\x7f\nb"), "a   b");
}

TEST(ChatLocks, KindsAndWaits) {
  SoKhoa t;
  const milliseconds w{200};
  auto d1 = t.Lay("c", "doc", w);
  auto d2 = t.Lay("c", "doc", w);
  ASSERT_TRUE(d1.ok() && d2.ok());
  auto d3 = t.Lay("c", "doc", w);
  ASSERT_FALSE(d3.ok());
  EXPECT_EQ(d3.error().msg,
            "đang bận: một script đang chạy hoặc đã kín chỗ đọc trong cuộc chat này — chờ quá 200ms, từ chối (thử lại "
            "sau)");
  // Another chat is not held up, nor is a memory write.
  auto other = t.Lay("other", "doc", milliseconds{0});
  ASSERT_TRUE(other.ok());
  (*other)();
  auto m = t.Lay("c", "mem", milliseconds{0});
  ASSERT_TRUE(m.ok());
  auto m2 = t.Lay("c", "mem", w);
  ASSERT_FALSE(m2.ok());
  EXPECT_EQ(m2.error().msg, "đang bận: một lệnh ghi bộ nhớ khác đang chạy — chờ quá 200ms, từ chối (thử lại sau)");
  (*m)();

  auto g = t.Lay("c", "ghi", w);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().msg,
            "đang bận: còn lệnh đọc tài liệu hoặc một script đang chạy — chờ quá 200ms, từ chối `run` (thử lại sau)");
  auto x = t.Lay("c", "x", w);
  ASSERT_FALSE(x.ok());
  EXPECT_EQ(x.error().msg, "loại khoá \"x\" không hợp lệ");

  // "ghi" waits for both readers to end.
  std::atomic<bool> granted{false};
  std::function<void()> relGhi;
  std::thread waiter([&] {
    auto r = t.Lay("c", "ghi", milliseconds{10000});
    if (r.ok()) relGhi = *r;
    granted = r.ok();
  });
  std::this_thread::sleep_for(milliseconds{50});
  (*d1)();
  (*d1)();  // a second call releases nothing
  std::this_thread::sleep_for(milliseconds{50});
  EXPECT_FALSE(granted) << "a run was let in while a reader still held the chat";
  (*d2)();
  waiter.join();
  ASSERT_TRUE(granted);
  // While the run holds the chat: readers wait, memory writes do not.
  EXPECT_FALSE(t.Lay("c", "doc", milliseconds{20}).ok());
  auto m3 = t.Lay("c", "mem", milliseconds{0});
  ASSERT_TRUE(m3.ok());
  (*m3)();
  relGhi();
  EXPECT_EQ(t.soConv(), 0u);
}

TEST(ChatLocks, DoubleReleaseReleasesOnce) {
  SoKhoa t;
  auto a = t.Lay("c", "doc", milliseconds{0});
  auto b = t.Lay("c", "doc", milliseconds{0});
  ASSERT_TRUE(a.ok() && b.ok());
  (*a)();
  (*a)();
  // b still holds one reading place: one more fits, not two.
  auto c = t.Lay("c", "doc", milliseconds{0});
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(t.Lay("c", "doc", milliseconds{0}).ok());
  (*b)();
  (*c)();
  EXPECT_EQ(t.soConv(), 0u);
  EXPECT_EQ(DangThoiGian(MaxChoSlot), "10s");
  EXPECT_EQ(DangThoiGian(milliseconds{1500}), "1.5s");
  EXPECT_EQ(DangThoiGian(milliseconds{90000}), "1m30s");
}

TEST_F(ChatFiles, SafeOffMarkFromManyProcesses) {
  constexpr int kProcs = 8, kRaises = 40;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int k = 0; k < kRaises; ++k) {
        if (!GhiSafeOff(c_, "v1", i * 100 + k, (kProcs - 1 - i) * 100 + k, k * kProcs + i).ok()) ++bad;
      }
      _exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto m = docHwm(c_ + "/safe/v1");
  ASSERT_TRUE(m.has_value());
  const MocSafeOff want{(kProcs - 1) * 100 + kRaises - 1, (kProcs - 1) * 100 + kRaises - 1,
                        (kRaises - 1) * kProcs + kProcs - 1};
  EXPECT_EQ(*m, want) << m->config_version << " " << m->approvals_epoch << " " << m->issued_at;
}

TEST_F(ChatFiles, MarkMergeAndRule) {
  ASSERT_TRUE(GhiSafeOff(c_, "v", 4, 2, 200).ok());
  ASSERT_TRUE(GhiSafeOff(c_, "v", 3, 5, 100).ok());
  auto m = docHwm(c_ + "/safe/v");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (MocSafeOff{4, 5, 200}));
  EXPECT_EQ(docHet(c_ + "/safe/v/hwm.json"),
            R"({"safe_off":{"config_version":4,"approvals_epoch":5,"issued_at":200}})");
  EXPECT_TRUE(MocChanSafe(m, 5, 6, 200));
  EXPECT_FALSE(MocChanSafe(m, 5, 6, 201));
  EXPECT_FALSE(MocChanSafe(std::nullopt, 0, 0, 0));
  EXPECT_TRUE(MocChanKhongSafe(m, 4, 5, 199));
  EXPECT_FALSE(MocChanKhongSafe(m, 4, 5, 200));
  EXPECT_EQ(GhiSafeOff(c_, "a/b", 1, 1, 1).error().msg, "conv_id không hợp lệ");

  // Damaged or odd marks read as none.
  for (std::string bad : std::vector<std::string>{"", "[]", "{\"safe_off\":1}", "{\"safe_off\":{\"issued_at\":\"x\"}}",
                                                  "{}", "{broken", std::string(5000, ' ') + "{}"}) {
    std::ofstream(c_ + "/safe/v/hwm.json") << bad;
    EXPECT_FALSE(docHwm(c_ + "/safe/v").has_value()) << bad;
  }
  // A link in place of hwm.json is no mark either.
  fs::remove(c_ + "/safe/v/hwm.json");
  std::ofstream(c_ + "/elsewhere.json") << R"({"safe_off":{"config_version":9,"approvals_epoch":9,"issued_at":9}})";
  ASSERT_EQ(symlink((c_ + "/elsewhere.json").c_str(), (c_ + "/safe/v/hwm.json").c_str()), 0);
  EXPECT_FALSE(docHwm(c_ + "/safe/v").has_value());
}

TEST_F(ChatFiles, TracesAndMarker) {
  const std::string dir = c_ + "/safe/v";
  fs::create_directories(dir);
  EXPECT_TRUE(DirDauVet(c_, "v"));
  const char* traces[] = {"state.signed", "approved.signed", "state.local.json", "intent.json"};
  for (const char* f : traces) std::ofstream(dir + "/" + f) << "x";
  ghiNhatKyTen(dir, kTepNhatKy, "DENY", "m");
  ASSERT_TRUE(GhiSafeOff(c_, "v", 1, 1, 1).ok());
  EXPECT_FALSE(DirDauVet(c_, "v"));  // the mark makes it no trace
  ASSERT_TRUE(DonDauVetSafe(c_, "v").ok());
  for (const char* f : traces) EXPECT_FALSE(fs::exists(dir + "/" + f)) << f;
  EXPECT_TRUE(fs::exists(dir + "/hwm.json"));
  EXPECT_TRUE(fs::exists(dir + "/decisions.log"));
  EXPECT_TRUE(DonDauVetSafe(c_, "v").ok());  // nothing left to remove: no error
  EXPECT_EQ(DonDauVetSafe(c_, "").error().msg, "conv_id không hợp lệ");

  // A safe folder that is a link is no trace.
  fs::create_directories(c_ + "/real");
  fs::create_directories(c_ + "/safe");
  ASSERT_EQ(symlink((c_ + "/real").c_str(), (c_ + "/safe/lnk").c_str()), 0);
  EXPECT_FALSE(DirDauVet(c_, "lnk"));
  EXPECT_FALSE(DirDauVet(c_, "absent"));
  EXPECT_FALSE(DirDauVet(c_, "a/b"));

  // The safe-ever marker.
  EXPECT_FALSE(EverCo(c_, "v"));
  ASSERT_TRUE(EverGhi(c_, "v").ok());
  EXPECT_TRUE(EverCo(c_, "v"));
  EXPECT_EQ(docHet(c_ + "/safe-ever/v"), "{\"ever_safe\":true}");
  ASSERT_TRUE(EverXoa(c_, "v").ok());
  EXPECT_FALSE(EverCo(c_, "v"));
  EXPECT_TRUE(EverXoa(c_, "v").ok());
  EXPECT_FALSE(EverCo(c_, "../x"));
  EXPECT_EQ(EverGhi(c_, "../x").error().msg, "conv_id không hợp lệ");
  // safe-ever being a regular file: the lookup fails other than not-found.
  fs::remove_all(c_ + "/safe-ever");
  std::ofstream(c_ + "/safe-ever") << "x";
  EXPECT_TRUE(EverCo(c_, "v"));
}

}  // namespace
}  // namespace juv::safegate
