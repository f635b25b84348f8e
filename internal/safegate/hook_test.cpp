#include "internal/safegate/hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/sock.h"
#include "internal/safegate/testkit_test.h"

namespace juv::safegate {
namespace {

using namespace testkit;

const char* const J = "/usr/bin/juv";

std::string loiCua(const Result<Event>& r) { return r.ok() ? "" : r.error().msg; }

TEST(ParseEvent, ReadsEachAgentsEventShape) {
  struct Ca {
    const char* agent;
    const char* raw;
    const char* name;
    const char* cmd;
    const char* err;
  };
  const Ca ca[] = {
      {"claude", R"({"tool_name":"Bash","tool_input":{"command":"x y"}})", "Bash", "x y", ""},
      {"claude", R"({"tool_name":"Bash","tool_input":"x","command":"top"})", "Bash", "top", ""},
      {"claude", R"({"tool_name":"Bash","tool_input":{"command":""},"command":"top"})", "Bash", "top", ""},
      {"claude", R"({"tool_name":"Bash","tool_input":{"command":null}})", "Bash", "", ""},
      {"claude", R"({"tool_name":"Bash","tool_input":null})", "", "", "tool_input phải là object hoặc chuỗi"},
      {"claude", R"({"tool_name":"Bash","tool_input":[1]})", "", "", "tool_input phải là object hoặc chuỗi"},
      {"claude", R"({"tool_name":"Bash","tool_input":{"command":5}})", "", "", "command: phải là chuỗi"},
      {"claude", R"({"tool_name":7})", "", "", "tool_name: phải là chuỗi"},
      {"claude", R"({"tool_input":{"command":"x"}})", "", "", "thiếu tool_name"},
      {"claude", R"([1,2])", "", "", "event không phải JSON object"},
      {"claude", R"({"tool_name":)", "", "", "event không phải JSON object"},
      {"nobody", R"({})", "", "", "agent \"nobody\" chưa hỗ trợ"},
      {"cursor", R"({"command":"ls"})", "beforeShellExecution", "ls", ""},
      {"cursor", R"({"file_path":"/etc/passwd"})", "beforeReadFile", "", ""},
      {"cursor", R"({"hook_event_name":"Shell","command":"ls"})", "Shell", "ls", ""},
      {"cursor", R"({"hook_event_name":3})", "", "", "phải là chuỗi"},
      {"cursor", R"({"other":1})", "", "", "event cursor không nhận ra"},
      {"antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":"id"}}})", "run_command", "id", ""},
      {"antigravity", R"({"tool_call":{"name":"run_command"}})", "run_command", "", ""},
      {"antigravity", R"({"toolCall":{"name":"run_command","args":{"CommandLine":1}}})", "", "",
       "CommandLine: phải là chuỗi"},
      {"antigravity", R"({"toolCall":{"args":{}}})", "", "", "toolCall thiếu name"},
      {"antigravity", R"({"toolCall":{"name":"x","args":[]}})", "", "", "toolCall thiếu name"},
      {"antigravity", R"({"tool_name":"run_command","command":"id"})", "run_command", "id", ""},
  };
  for (const auto& c : ca) {
    auto r = ParseEvent(c.agent, c.raw);
    EXPECT_EQ(loiCua(r), c.err) << c.agent << " " << c.raw;
    if (r.ok()) {
      EXPECT_EQ(r->Name, c.name) << c.raw;
      EXPECT_EQ(r->Command, c.cmd) << c.raw;
      EXPECT_TRUE(r->Argv.empty());
    }
  }
}

struct Ra {
  std::string out, err;
  bool hongOut = false;
  GhiRaFn o() {
    return [this](std::string_view s) {
      if (hongOut) return false;
      out += s;
      return true;
    };
  }
  GhiRaFn e() {
    return [this](std::string_view s) {
      err += s;
      return true;
    };
  }
};

TEST(TraLoiHook, AnswersInEachAgentsFormat) {
  const std::string P = kTienToChan;
  struct Ca {
    const char* agent;
    bool allow;
    const char* out;
    bool errTo;
    int code;
  };
  const Ca ca[] = {
      {"claude", true,
       "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\","
       "\"permissionDecisionReason\":\"juv safe-mode: lệnh safemod hợp lệ\"}}\n",
       false, 0},
      {"claude", false, "", true, 2},
      {"cursor", true, "{\"permission\":\"allow\"}\n", false, 0},
      {"cursor", false,
       "{\"agent_message\":\"JUV chế độ an toàn chặn: a \\u003cb\\u003e \\u0026 c\",\"permission\":\"deny\","
       "\"user_message\":\"JUV chế độ an toàn chặn: a \\u003cb\\u003e \\u0026 c\"}\n",
       true, 2},
      {"antigravity", true, "{\"decision\":\"allow\"}\n", false, 0},
      {"antigravity", false,
       "{\"decision\":\"deny\",\"reason\":\"JUV chế độ an toàn chặn: a \\u003cb\\u003e \\u0026 c\"}\n", true, 0},
      {"codex", true, "", false, 0},
      {"codex", false, "", true, 2},
      {"keppox", false, "", true, 2},
  };
  for (const auto& c : ca) {
    Ra r;
    EXPECT_EQ(traLoiHook(c.agent, c.allow, "a\n<b>\t& c", r.o(), r.e()), c.code) << c.agent << c.allow;
    EXPECT_EQ(r.out, c.out) << c.agent << c.allow;
    EXPECT_EQ(r.err, c.errTo ? P + "a <b> & c\n" : "") << c.agent << c.allow;
  }
}

TEST(TraLoiHook, AnAllowThatCannotBeWrittenIsNoAllow) {
  for (const char* a : {"claude", "cursor"}) {
    Ra r;
    r.hongOut = true;
    EXPECT_EQ(traLoiHook(a, true, "", r.o(), r.e()), 2) << a;
  }
  Ra r;
  r.hongOut = true;
  EXPECT_EQ(traLoiHook("antigravity", true, "", r.o(), r.e()), 0);
  EXPECT_EQ(r.err, std::string(kTienToChan) + "không ghi được quyết định allow\n");
}

TEST(ConvThongTinKiem, TrustsOnlyAWellFormedConfirmation) {
  auto kiem = [](ConvThongTin t) { return t.Kiem().ok() ? "" : t.Kiem().error().msg; };
  ConvThongTin t{0, "V", "claude", "/w", "", "", ""};
  EXPECT_EQ(kiem(t), "");
  auto d = t;
  d.Verdict = "deny";
  d.Reason = "không";
  EXPECT_EQ(kiem(d), "host từ chối: không");
  d = t;
  d.Verdict = "OK";
  EXPECT_EQ(kiem(d), "host trả verdict lạ");
  d = t;
  d.Conv = "a/b";
  EXPECT_EQ(kiem(d), "host trả conv không hợp lệ");
  d = t;
  d.Agent = "vim";
  EXPECT_EQ(kiem(d), "host trả agent \"vim\" chưa hỗ trợ chế độ an toàn");
  d = t;
  d.Cwd = "w";
  EXPECT_EQ(kiem(d), "host trả cwd không tuyệt đối");
}

TEST(ChannelRecords, RoundTripWithTheirKeys) {
  YeuCauKenh y;
  y.Sub = "run";
  y.Rel = "juv_safe/tools/a.py";
  y.NArgs = 2;
  EXPECT_EQ(MaYeuCau(y), R"({"v":0,"id":0,"sub":"run","rel":"juv_safe/tools/a.py","nargs":2})");
  auto back = GiaiYeuCau(MaYeuCau(y));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Rel, y.Rel);
  EXPECT_EQ(back->NArgs, 2);
  EXPECT_FALSE(GiaiYeuCau(R"({"sub":1})").ok());
  ConvThongTin t{0, "V", "claude", "/w", "u1", "ok", ""};
  EXPECT_EQ(MaConvThongTin(t), R"({"conv":"V","agent":"claude","cwd":"/w","user":"u1","verdict":"ok"})");
  EXPECT_FALSE(GiaiConvThongTin(R"({"conv":["V"]})").ok());
}

class HookCtx : public ThuMucTam {
 protected:
  void SetUp() override {
    ThuMucTam::SetUp();
    ghiTep(cwd_ + "/juv_safe/docs/a.md", "xin chao\n");
    ghiTep(conv() + "/state.signed", phongBi(kDongState, stateMau()));
  }
  HookOpts opts() {
    HookOpts o;
    o.ConfigDir = cfg_;
    o.Agent = "claude";
    o.Conv = "V";
    o.User = "u1";
    o.Cwd = cwd_;
    o.JuvBin = J;
    o.Keys = keys_;
    o.Now = [] { return luc(kT); };
    o.GOOS = "linux";
    o.HoiConv = [this](const YeuCauKenh& y) -> Result<ConvThongTin> {
      ++hoi_;
      EXPECT_EQ(y.Sub, "hook");
      return host_;
    };
    return o;
  }
  int chay(const HookOpts& o, const std::string& ev, Ra& r) {
    return ChayHook(
        o, [&](size_t cap) { return Result<std::string>(ev.substr(0, cap)); }, r.o(), r.e());
  }
  static std::string bash(const std::string& cmd) {
    return ojson{{"tool_name", "Bash"}, {"tool_input", {{"command", cmd}}}}.dump();
  }
  Ctx ctx() {
    NapOpts n;
    n.ConfigDir = cfg_;
    n.AgentID = "claude";
    n.ConvID = "V";
    n.UserID = "u1";
    n.Cwd = cwd_;
    n.JuvBin = J;
    n.Keys = keys_;
    n.Now = [] { return luc(kT); };
    n.GOOS = "linux";
    auto c = NapCtx(n);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().msg);
    return c.ok() ? *c : Ctx{};
  }
  ConvThongTin host_{0, "V", "claude", "", "u1", "ok", ""};
  int hoi_ = 0;
};

TEST_F(HookCtx, EventsTooSmallOrTooLargeAreDeniedBeforeTheHostIsAsked) {
  host_.Cwd = cwd_;
  for (size_t n : {size_t(0), kMaxEvent + 1}) {
    Ra r;
    EXPECT_EQ(chay(opts(), std::string(n, ' '), r), 2);
    EXPECT_EQ(r.err, std::string(kTienToChan) + "event rỗng hoặc lớn hơn 1 MB\n");
  }
  EXPECT_EQ(hoi_, 0);
  Ra r;
  std::string ev = bash(std::string(J) + " safemod ls");
  ev.resize(kMaxEvent, ' ');
  EXPECT_EQ(chay(opts(), ev, r), 0) << r.err;
  EXPECT_EQ(hoi_, 1);
  EXPECT_EQ(docHang(cfg_ + "/safe/decisions-som.log").size(), 2u);
}

TEST_F(HookCtx, TheHostsWordDecidesWhoAsks) {
  host_.Cwd = cwd_;
  {
    Ra r;
    auto o = opts();
    o.HoiConv = nullptr;
    EXPECT_EQ(chay(o, bash("x"), r), 2);
    EXPECT_EQ(r.err, std::string(kTienToChan) + "hook không có kênh hỏi host (socket)\n");
  }
  {
    Ra r;
    host_.Verdict = "deny";
    host_.Reason = "lạ";
    EXPECT_EQ(chay(opts(), bash("x"), r), 2);
    EXPECT_EQ(r.err, std::string(kTienToChan) +
                         "không xác nhận được cuộc chat an toàn với JUV (host/socket): host từ chối: lạ\n");
    host_.Verdict = "ok";
  }
  {
    // The host's agent picks the answer format, even for a cwd mismatch.
    Ra r;
    host_.Agent = "antigravity";
    auto o = opts();
    o.Cwd = "/";
    EXPECT_EQ(chay(o, bash("x"), r), 0);
    EXPECT_EQ(r.out.substr(0, 20), "{\"decision\":\"deny\",\"");
    host_.Agent = "claude";
  }
  {
    // Flags naming another chat are overruled by the host.
    Ra r;
    auto o = opts();
    o.Conv = "KHAC";
    o.Agent = "codex";
    EXPECT_EQ(chay(o, bash(std::string(J) + " safemod ls"), r), 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 22), "{\"hookSpecificOutput\":");
  }
  {
    Ra r;
    host_.Cwd = cwd_ + "/gone";
    auto o = opts();
    o.Cwd = host_.Cwd;
    EXPECT_EQ(chay(o, bash("x"), r), 2);
    EXPECT_TRUE(r.err.find("không dựng được ngữ cảnh an toàn: ") != std::string::npos) << r.err;
    auto lines = docHang(conv() + "/decisions.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\tDENY\thook ctx: "), std::string::npos) << lines.back();
  }
}

TEST_F(HookCtx, TheDecisionOnOneCall) {
  Ctx c = ctx();
  auto chan = [&](Event e) {
    Verdict v = Decide(c, e);
    return v.Allow ? "ALLOW " + v.Loai + " " + v.Lenh.Loai : v.Reason;
  };
  const std::string ls = std::string(J) + " safemod ls";
  EXPECT_EQ(chan({"Bash", ls, {}}), "ALLOW exec ls");
  EXPECT_EQ(chan({"Bash", "", {J, "safemod", "doc", "a.md"}}), "ALLOW exec doc");
  EXPECT_EQ(chan({"Bash", ls, {J, "safemod", "ls"}}), "event mơ hồ: vừa có chuỗi lệnh vừa có argv");
  EXPECT_EQ(chan({"Bash", "", {}}), "lệnh bị chặn: lệnh rỗng");
  EXPECT_EQ(chan({"Bash", std::string(J) + " safemod doc nope.md", {}}).find("lệnh bị chặn"), std::string::npos);
  EXPECT_EQ(chan({"Read", ls, {}}), std::string("tool [Read] bị chặn: chế độ an toàn chỉ cho chạy `") + J +
                                        " safemod run|doc|ls|grep|mem …` (đọc tài liệu bằng `safemod doc|ls|grep`)");
  c.AgentID = "cursor";
  EXPECT_EQ(chan({"beforeReadFile", "", {}}).rfind("tool [beforeReadFile] bị chặn", 0), 0u);
  EXPECT_EQ(chan({"beforeShellExecution", ls, {}}), "ALLOW exec ls");
  c.AgentID = "claude";
  // The run check (no one-time password here: any script of the pattern).
  ghiTep(cwd_ + "/juv_safe/tools/a.py", "print(1)\n");
  EXPECT_EQ(chan({"Bash", std::string(J) + " safemod run juv_safe/tools/a.py", {}}), "ALLOW exec run");
  const std::string run = chan({"Bash", std::string(J) + " safemod run juv_safe/b.py", {}});
  EXPECT_EQ(run.rfind("script \"juv_safe/b.py\" không khớp mẫu", 0), 0u) << run;

  // An unsafe signed state: the state check's own text, without the grammar prefix.
  ghiTep(conv() + "/state.signed", phongBi(kDongState, stateMau(false)));
  Ctx khong = ctx();
  Verdict v = Decide(khong, {"Bash", std::string(J) + " safemod doc a.md", {}});
  EXPECT_FALSE(v.Allow);
  EXPECT_EQ(v.Reason, "state.signed báo cuộc chat không ở chế độ an toàn");
}

TEST(CungThuMuc, SameFolderByNameOrThroughLinks) {
  EXPECT_FALSE(CungThuMuc("", "/"));
  EXPECT_TRUE(CungThuMuc("/tmp/../tmp/", "/tmp"));
  EXPECT_FALSE(CungThuMuc("/tmp", "/usr"));
  std::string d = "/tmp/safegate-cungXXXXXX";
  ASSERT_NE(mkdtemp(d.data()), nullptr);
  ASSERT_EQ(symlink(d.c_str(), (d + "-l").c_str()), 0);
  EXPECT_TRUE(CungThuMuc(d + "-l", d));
  unlink((d + "-l").c_str());
  rmdir(d.c_str());
}

// --- the channel, in this process ---

class Kenh : public ThuMucTam {
 protected:
  Result<ConvThongTin> hoi(const std::string& sub = "hook") {
    YeuCauKenh y;
    y.Sub = sub;
    return HoiConvQuaSock(cfg_, std::chrono::seconds(5), y);
  }
};

TEST_F(Kenh, ConfirmsTheRegisteredProcessAndItsChildrenOnly) {
  auto may = NgheSock(cfg_);
  ASSERT_TRUE(may.ok()) << may.error().msg;
  struct stat st;
  ASSERT_EQ(lstat(DuongSock(cfg_).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat((cfg_ + "/safe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(NgheSock(cfg_).ok()) << "a second listener must not take over a live socket";

  auto r = hoi();
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->Verdict, "deny");
  EXPECT_EQ(r->Reason, "tiến trình gọi không thuộc cuộc chat an toàn nào do host đăng ký");

  ASSERT_TRUE(DangKyPhien(getpid(), "V", "claude", cwd_, "u1").ok());
  r = hoi();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(MaConvThongTin(*r), R"({"conv":"V","agent":"claude","cwd":")" + cwd_ + R"(","user":"u1","verdict":"ok"})");
  EXPECT_FALSE(DangKyPhien(getpid(), "W", "claude", cwd_, "").ok()) << "one process serves one chat";

  // A grandchild is confirmed through its parents.
  const pid_t pid = fork();
  if (pid == 0) {
    const pid_t g = fork();
    if (g == 0) {
      auto a = hoi();
      _exit(a.ok() && a->Verdict == "ok" && a->Conv == "V" ? 0 : 1);
    }
    int st2 = 0;
    waitpid(g, &st2, 0);
    _exit(WIFEXITED(st2) ? WEXITSTATUS(st2) : 1);
  }
  int s = 0;
  waitpid(pid, &s, 0);
  EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0);

  XoaPhien(getpid());
  EXPECT_EQ(hoi()->Verdict, "deny");
  auto tha = DangKyPhienTam(getpid(), "V", "codex", cwd_, "");
  ASSERT_TRUE(tha.ok());
  EXPECT_EQ(hoi()->Agent, "codex");
  (*tha)();
  EXPECT_EQ(hoi()->Verdict, "deny");
  (*may)->Dong();
  EXPECT_NE(lstat(DuongSock(cfg_).c_str(), &st), 0) << "the socket file goes with the listener";
  EXPECT_FALSE(hoi().ok());
}

TEST_F(Kenh, RefusesACallerOfAnotherUser) {
  NgheOpts o;
  o.uid = getuid() + 1;
  auto may = NgheSockVoi(cfg_, o);
  ASSERT_TRUE(may.ok());
  ASSERT_TRUE(DangKyPhien(getpid(), "V", "claude", cwd_, "u1").ok());
  auto r = hoi();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Verdict, "deny");
  EXPECT_EQ(r->Reason, "tiến trình gọi không cùng người dùng với host");
  XoaPhien(getpid());
}

TEST_F(Kenh, ALockLivesAsLongAsItsConnection) {
  std::promise<std::string> xong;
  NgheOpts o;
  o.uid = getuid();
  o.SauRunXong = [&](const std::string& c) { xong.set_value(c); };
  auto may = NgheSockVoi(cfg_, o);
  ASSERT_TRUE(may.ok());
  ASSERT_TRUE(DangKyPhien(getpid(), "V", "claude", cwd_, "u1").ok());
  auto ghi = XinKhoaQuaSock(cfg_, "ghi");
  ASSERT_TRUE(ghi.ok()) << ghi.error().msg;
  EXPECT_FALSE(KhoaHost().thu("V", "doc")) << "the host holds the chat's write lock for the caller";
  (*ghi)();
  // The host takes it again only once the first connection's lock is gone.
  auto lai = XinKhoaQuaSock(cfg_, "ghi");
  ASSERT_TRUE(lai.ok()) << lai.error().msg;
  (*lai)();
  EXPECT_FALSE(XinKhoaQuaSock(cfg_, "mo").ok());
  ASSERT_TRUE(hoi("xong").ok());
  EXPECT_EQ(xong.get_future().get(), "V");
  XoaPhien(getpid());
}

TEST_F(Kenh, AReplacedSocketIsReportedAndOpenedAgain) {
  std::promise<void> doi;
  std::atomic<bool> mot{false};
  NgheOpts o;
  o.uid = getuid();
  o.nhipKiem = std::chrono::milliseconds(20);
  o.KhiSockBiDoi = [&] {
    if (!mot.exchange(true)) doi.set_value();
  };
  auto may = NgheSockVoi(cfg_, o);
  ASSERT_TRUE(may.ok());
  ASSERT_EQ(unlink(DuongSock(cfg_).c_str()), 0);
  doi.get_future().wait();
  ASSERT_TRUE(DangKyPhien(getpid(), "V", "claude", cwd_, "u1").ok());
  // Asked until the listener has opened it again.
  Result<ConvThongTin> r = Err("");
  for (int i = 0; i < 500 && !(r = hoi()).ok(); ++i) usleep(10000);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->Verdict, "ok");
  XoaPhien(getpid());
}

}  // namespace
}  // namespace juv::safegate
