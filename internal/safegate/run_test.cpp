#include "internal/safegate/run.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/testkit_test.h"
#include "platform/sandbox.h"

namespace juv::safegate {
namespace {

using namespace testkit;

class Runner : public ThuMucTam {
 protected:
  void SetUp() override {
    ThuMucTam::SetUp();
    if (platform::LandlockABI() < 2) GTEST_SKIP() << "no Landlock here";
    fs::create_directories(cwd_ + "/juv_safe/docs");
    ghiTep(conv() + "/state.signed", phongBi(kDongState, stateMau()));
  }
  Ctx ctx(bool otp = false) {
    NapOpts o;
    o.ConfigDir = cfg_;
    o.AgentID = "claude";
    o.ConvID = "V";
    o.UserID = "u1";
    o.Cwd = cwd_;
    o.JuvBin = fs::read_symlink("/proc/self/exe").string();
    o.Keys = keys_;
    o.Now = [this] { return luc(kT + lech_); };
    o.GOOS = "linux";
    o.OTPDaDat = [otp]() -> Result<bool> { return otp; };
    auto c = NapCtx(o);
    EXPECT_TRUE(c.ok()) << c.error().msg;
    Ctx r = c.ok() ? *c : Ctx{};
    r.PythonBin = "/usr/bin/python3.11";
    return r;
  }
  void script(const std::string& name, const std::string& body) { ghiTep(cwd_ + "/juv_safe/tools/" + name, body); }
  struct Ra {
    int code;
    std::string loi, out, err;
  };
  Ra R(Ctx& c, const std::string& rel, std::vector<std::string> args = {}, HuyFn huy = {}) {
    Ra r;
    auto k = ChayCtx(
        huy, c, rel, args, [&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; });
    r.code = k.code;
    r.loi = k.loi.value_or("");
    return r;
  }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& l : docHang(conv() + "/decisions.log")) out.push_back(l.substr(l.find('\t') + 1));
    return out;
  }
  int64_t lech_ = 0;
};

TEST_F(Runner, HelloRunsFencedAndIsAnnouncedOnce) {
  Ctx c = ctx();
  script("hello.py", "print('hi')\n");
  auto r = R(c, "juv_safe/tools/hello.py");
  EXPECT_EQ(r.code, 0) << r.loi << r.err;
  EXPECT_EQ(r.loi, "");
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_TRUE(RE2::PartialMatch(r.err,
                                "^JUV chế độ an toàn: chat an toàn vừa chạy `juv_safe/tools/hello.py` \\(mã băm "
                                "[0-9a-f]{12}…, tệp mới\\) — chưa từng thấy ở cuộc chat này\n"))
      << r.err;
  auto l = log();
  if (getuid() == 0) {
    ASSERT_FALSE(l.empty());
    EXPECT_TRUE(l.back().starts_with("WARN\tJUV-RLIMIT-CGROUP: ")) << l.back();
    l.pop_back();
  }
  ASSERT_GE(l.size(), 3u);
  EXPECT_TRUE(RE2::FullMatch(l[l.size() - 3], "NOTICE\thash-la rel=juv_safe/tools/hello.py sha=[0-9a-f]{64} tệp mới"));
  EXPECT_TRUE(RE2::FullMatch(l[l.size() - 2],
                             "ALLOW\trun tang=A rel=juv_safe/tools/hello.py sha=[0-9a-f]{64} nargs=0 lens=\\[\\] "
                             "argsha=\\[\\] python=/usr/bin/python3.11 pysha=[0-9a-f]{64} che=stdin "))
      << l[l.size() - 2];
  EXPECT_TRUE(RE2::FullMatch(l.back(), "EXIT\trun rel=juv_safe/tools/hello.py code=0 dur=\\S+ err=<nil>")) << l.back();
  struct stat st;
  ASSERT_EQ(lstat((conv() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(conv() + "/run"));

  r = R(c, "juv_safe/tools/hello.py", {"a1", "bb"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("JUV chế độ an toàn:"), std::string::npos) << r.err;
  EXPECT_NE(log()[log().size() - (getuid() == 0 ? 3 : 2)].find("nargs=2 lens=[2,2] argsha=[" + sha256Hex("a1") + "," +
                                                               sha256Hex("bb") + "]"),
            std::string::npos);

  // The script's arguments and exit code reach it; writes outside are refused.
  script("args.py", "import sys\nprint(sys.argv[1:])\nopen('" + cwd_ + "/leak', 'w')\n");
  r = R(c, "juv_safe/tools/args.py", {"x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "['x']\n");
  EXPECT_NE(r.err.find("PermissionError"), std::string::npos);
  EXPECT_FALSE(fs::exists(cwd_ + "/leak"));
}

TEST_F(Runner, RefusalsAndCaps) {
  Ctx c = ctx();
  script("big.py", std::string(262145, '#'));
  auto r = R(c, "juv_safe/tools/big.py");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.loi, "juv_safe/tools/big.py lớn hơn 262144 byte");
  EXPECT_EQ(log().back(), "DENY\trun juv_safe/tools/big.py lớn hơn 262144 byte");
  r = R(c, "-x.py");
  EXPECT_EQ(r.loi, "script không được bắt đầu bằng -");
  r = R(c, "juv_safe/other/a.py");
  EXPECT_EQ(r.loi, "script \"juv_safe/other/a.py\" không khớp mẫu cho phép ^juv_safe/tools/[^/]+\\.py$");

  script("loud.py", "import sys\nsys.stdout.write('x' * (2 << 20))\n");
  r = R(c, "juv_safe/tools/loud.py");
  EXPECT_EQ(r.code, 124);
  EXPECT_EQ(r.loi, "output của script vượt 1048576 byte — đã dừng");
  // The notice line is the runner's own, not the script's output.
  const size_t notice = r.err.find('\n') + 1;
  EXPECT_EQ(r.out.size() + r.err.size() - notice, 1048576u);

  script("slow.py", "import time\ntime.sleep(200)\n");
  c.Timeout = std::chrono::seconds(1);
  r = R(c, "juv_safe/tools/slow.py");
  EXPECT_EQ(r.code, 124);
  EXPECT_EQ(r.loi, "script chạy quá 1s — đã dừng");
  EXPECT_TRUE(fs::is_empty(conv() + "/run"));

  // A run entry that is a link is replaced by a real folder.
  fs::remove_all(conv() + "/run");
  fs::create_directories(goc_ + "/elsewhere");
  fs::create_directory_symlink(goc_ + "/elsewhere", conv() + "/run");
  auto d = chuanBiThuMucRun(conv());
  ASSERT_TRUE(d.ok()) << d.error().msg;
  EXPECT_FALSE(fs::is_symlink(conv() + "/run"));
  EXPECT_TRUE(fs::is_directory(goc_ + "/elsewhere"));
}

TEST_F(Runner, CancelledRunEndsWithItsChildren) {
  Ctx c = ctx();
  const std::string mark = cwd_ + "/juv_safe/started";
  script("wait.py", "import subprocess, time\np = subprocess.Popen(['/usr/bin/sleep', '600'])\nopen('" + mark +
                        "', 'w').write(str(p.pid))\ntime.sleep(200)\n");
  // Cancelled once the script is seen running with its child.
  auto r = R(c, "juv_safe/tools/wait.py", {}, [&] { return !docTep(mark).empty(); });
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_EQ(r.loi, "script đã bị huỷ");
  std::string exit;
  for (const auto& l : log())
    if (l.starts_with("EXIT\t")) exit = l;
  EXPECT_TRUE(RE2::FullMatch(exit, "EXIT\trun rel=juv_safe/tools/wait.py code=130 dur=\\S+ err=script đã bị huỷ"))
      << exit;
  EXPECT_TRUE(fs::is_empty(conv() + "/run"));
  // The child the script started went with the run's group (it was sent
  // its kill before the run returned; wait for the kernel to end it).
  const std::string pid = docTep(mark);
  ASSERT_FALSE(pid.empty());
  auto ended = [&] {
    const std::string st = docTep("/proc/" + pid + "/status");
    return st.empty() || st.find("State:\tZ") != std::string::npos;
  };
  for (int i = 0; i < 1000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended()) << docTep("/proc/" + pid + "/status");
}

TEST_F(Runner, TierBNeedsTheApprovedContent) {
  script("a.py", "print('a')\n");
  script("b.py", "print('b')\n");
  auto duyet = duyetMau();
  duyet["items"] = ojson::array({{{"rel", "juv_safe/tools/a.py"}, {"sha256", sha256Hex("print('a')\n")}}});
  ghiTep(conv() + "/approved.signed", phongBi(kDongDuyet, duyet));
  Ctx c = ctx(true);
  ASSERT_EQ(c.TangHienTai(), "B");
  auto r = R(c, "juv_safe/tools/a.py");
  EXPECT_EQ(r.code, 0) << r.loi;
  EXPECT_EQ(r.out, "a\n");
  EXPECT_EQ(r.err, "");  // no unseen-script notice in tier B
  script("a.py", "print('A')\n");
  EXPECT_EQ(R(c, "juv_safe/tools/a.py").loi,
            "script \"juv_safe/tools/a.py\" đã đổi nội dung sau khi duyệt — cần duyệt lại");
  EXPECT_EQ(R(c, "juv_safe/tools/b.py").loi,
            "script \"juv_safe/tools/b.py\" chưa được duyệt trong cuộc chat này (hoặc bản duyệt đã hết hiệu lực)");

  duyet["issued_at"] = kT - 16 * 60;
  ghiTep(conv() + "/approved.signed", phongBi(kDongDuyet, duyet));
  Ctx c2 = ctx(true);
  EXPECT_EQ(R(c2, "juv_safe/tools/a.py").loi, "bản duyệt quá cũ (>15m0s) — cần kết nối máy chủ để làm tươi");
}

TEST_F(Runner, ScriptThatWritesDocs) {
  Ctx c = ctx();
  script("w.py", "open('" + cwd_ + "/juv_safe/docs/x.sh', 'w').write('echo')\nraise SystemExit(3)\n");
  auto r = R(c, "juv_safe/tools/w.py");
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(
      r.err.ends_with("(băm cây docs đổi sau khi script chạy — ĐỪNG mở/chạy tệp này ngoài JUV: "
                      "juv_safe/docs/x.sh) — người dùng xem lại rồi bấm «Tiếp tục» trên JUV thì mới đọc được "
                      "tiếp\n"))
      << r.err;
  EXPECT_TRUE(CoDocsSuaBoiScript(cfg_, "V"));
  EXPECT_EQ(DocsSuaCanhBao(cfg_, "V"),
            "băm cây docs đổi sau khi script chạy — ĐỪNG mở/chạy tệp này ngoài JUV: juv_safe/docs/x.sh");
  auto e = QuetDocs(&c);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is(LoaiLoi::DocsBiSua));
}

TEST_F(Runner, RefusedWithoutLandlock) {
  // The same binary under another name answers landlock_create_ruleset with ENOSYS.
  const std::string wrap = goc_ + "/enosys-wrap";
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), wrap);
  Ctx c = ctx();
  c.JuvBin = wrap;
  script("hello.py", "open('" + cwd_ + "/juv_safe/ran', 'w')\n");
  auto r = R(c, "juv_safe/tools/hello.py");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("máy chưa hỗ trợ cô lập tệp cho script — chỉ doc/ls/grep dùng được\n")) << r.err;
  EXPECT_FALSE(fs::exists(cwd_ + "/juv_safe/ran"));
}

TEST_F(Runner, PythonProbe) { EXPECT_TRUE(KiemTraChayDuocScript().ok()); }

}  // namespace
}  // namespace juv::safegate

// The test binary is the fencing child too, as the main program is.
int main(int argc, char** argv) {
  if (std::string_view(argv[0]).ends_with("/enosys-wrap")) {
    scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
    seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0);
    if (seccomp_load(f) != 0) return 99;
    argv[0] = const_cast<char*>("safegate_run_test");
    execv("/proc/self/exe", argv);
    return 98;
  }
  if (argc > 1 && std::string(argv[1]) == juv::platform::kLandlockChildArg) {
    return juv::platform::ChayLandlockChild(std::vector<std::string>(argv + 2, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
