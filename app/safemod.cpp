#include "app/safemod.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/cli_client.h"
#include "app/cli_help.h"
#include "internal/auth/settings.h"
#include "internal/config/config.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/notice.h"
#include "internal/safegate/run.h"
#include "internal/safegate/signed.h"
#include "internal/safegate/sock.h"
#include "platform/platform.h"
#include "platform/sandbox.h"

namespace juv::app {

using safegate::Ctx;
using safegate::LenhAn;
using safegate::YeuCauKenh;
using Args = std::vector<std::string>;

const char* const kHelpSafemod =
    "Chế độ an toàn — juv safemod (chỉ agent trong chat an toàn được phép gọi, theo luật của JUV):\n"
    "  juv safemod run <script> [đối số…]   chạy script ĐÃ DUYỆT (khớp mẫu, đúng mã băm)\n"
    "  juv safemod doc <tệp>                in một tệp trong juv_safe/docs hoặc juv_safe/images\n"
    "  juv safemod ls [thư-mục]             liệt kê juv_safe/docs + juv_safe/images\n"
    "  juv safemod grep <chuỗi> [đường-dẫn] tìm CHUỖI (literal, không regex) trong docs/images\n"
    "  juv safemod mem tree | entries [--limit N] | counter | save <topic_id> \"<câu nhắc>\" \"<đáp>\"\n"
    "                                       đọc/ghi bộ nhớ ZIDOri của chính bạn (không --file, không stdin, không "
    "JSON)\n"
    "  juv safemod hook --agent <id> --conv <khoá> [--user <id>] --cwd <thư-mục-tuyệt-đối>\n"
    "                                       hook chặn-trước-tool cho agent CLI (đọc event JSON từ STDIN)\n"
    "\n"
    "Cảnh báo bảo mật:\n"
    "Lớp bảo vệ này hoạt động tốt nhất với các phiên bản JUV đã thử tấn công thật: Claude 2.1.247 · Antigravity "
    "1.5.10, 1.5.25 · Cursor 2026.11.13, 2026.12.04 · Codex 0.166.0. Phiên bản khác vẫn dùng được nhưng JUV chưa "
    "kiểm chứng, có thể có lệnh nguy hiểm lọt qua. Không giao cho chat này dữ liệu hay quyền mà bạn không muốn "
    "người ngoài chạm tới.";

namespace {

bool ghiFd(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> docFd(int fd, size_t cap) {
  std::string buf;
  char tmp[65536];
  while (buf.size() < cap) {
    const ssize_t n = ::read(fd, tmp, std::min(sizeof tmp, cap - buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(std::string("read: ") + std::strerror(errno));
    if (n == 0) break;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return buf;
}

void inLoi(const safemodDeps& d, std::string_view msg) { d.err(fmt::format("JUV chế độ an toàn: {}\n", msg)); }

// --- the hook's last answer, for crashes ---
// Laid out before any work, so a fatal signal or std::terminate writes the
// agent's deny bytes with write(2) alone and exits with its deny code.
std::atomic<const safegate::TraLoiSan*> traLoiSuCo{nullptr};

[[noreturn]] void traLoiSuCoVaThoat() {
  const safegate::TraLoiSan* t = traLoiSuCo.load();
  if (t == nullptr) _exit(2);
  if (!t->out.empty()) (void)!::write(1, t->out.data(), t->out.size());
  (void)!::write(2, t->err.data(), t->err.size());
  _exit(t->code);
}

extern "C" void khiSuCo(int) { traLoiSuCoVaThoat(); }

void datTraLoiSuCo(const std::string& agent) {
  // Kept for the life of the process: a handler may be reading the old one.
  static std::vector<std::unique_ptr<safegate::TraLoiSan>> giu;
  giu.push_back(
      std::make_unique<safegate::TraLoiSan>(safegate::DungTraLoiChan(agent, "lỗi nội bộ: tiến trình hook gặp sự cố")));
  traLoiSuCo.store(giu.back().get());
}

void canhSuCo(const std::string& agent) {
  datTraLoiSuCo(agent);
  struct sigaction sa {};
  sa.sa_handler = khiSuCo;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP}) sigaction(s, &sa, nullptr);
  std::set_terminate([] { traLoiSuCoVaThoat(); });
}

// A test switch: the hook crashes on purpose, to show that it still denies.
void suCoThu(const safemodDeps& d) {
  const char* v = d.getenv ? d.getenv("JUV_TEST_HOOK_CRASH") : nullptr;
  if (v == nullptr) return;
  const std::string k = v;
  if (k == "segv") std::raise(SIGSEGV);
  if (k == "abort") std::abort();
  if (k == "terminate") std::terminate();
}

// --- hook flags, read like the host's own flags ---
struct CoHook {
  std::string agent, conv, user, cwd;
  bool loi = false;
};

CoHook docCoHook(const safemodDeps& d, const Args& a) {
  CoHook c;
  const auto dung = [&](const std::string& msg) {
    d.err(msg +
          "\nUsage of hook:\n  -agent string\n    \tid agent\n  -conv string\n    \tkhoá cuộc chat\n"
          "  -cwd string\n    \tcwd chat — BẮT BUỘC, đường dẫn tuyệt đối\n  -user string\n"
          "    \tid người dùng (tuỳ chọn; mặc định lấy từ state.signed)\n");
    c.loi = true;
    return c;
  };
  size_t i = 0;
  for (; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w.size() < 2 || w[0] != '-') break;
    if (w == "--") {
      ++i;
      break;
    }
    std::string name = w.substr(w[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return dung("bad flag syntax: " + w);
    std::optional<std::string> val;
    if (auto eq = name.find('='); eq != std::string::npos) {
      val = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return dung("");
    std::string* dst = name == "agent"  ? &c.agent
                       : name == "conv" ? &c.conv
                       : name == "user" ? &c.user
                       : name == "cwd"  ? &c.cwd
                                        : nullptr;
    if (dst == nullptr) return dung("flag provided but not defined: -" + name);
    if (!val) {
      if (i + 1 >= a.size()) return dung("flag needs an argument: -" + name);
      val = a[++i];
    }
    *dst = *val;
  }
  if (i < a.size()) c.loi = true;
  return c;
}

safegate::HoiConvFn hoiMacDinh(const safemodDeps& d) {
  if (d.hoiConv) return d.hoiConv;
  std::string cfg = d.configDir;
  return [cfg](const YeuCauKenh& y) { return safegate::HoiConvQuaSock(cfg, kHanHoiHost, y); };
}

// Printed results of ls, doc and grep, flushed before any error line.
struct BoDem {
  const safemodDeps& d;
  std::string buf;
  void xa() {
    if (!buf.empty()) d.out(buf);
    buf.clear();
  }
  safegate::GhiRa ghi() {
    return [this](std::string_view s) -> Status {
      buf.append(s);
      if (buf.size() >= 4096) xa();
      return {};
    };
  }
};

int lenhNgCanh(const safemodDeps& d, const Args& a) {
  const std::string& sub = a[0];
  YeuCauKenh q;
  q.Sub = sub;
  if ((sub == "run" || sub == "doc") && a.size() > 1) q.Rel = a[1];
  q.NArgs = static_cast<int64_t>(a.size() - 1);
  auto c = safemodNapCtx(d, q);
  if (!c.ok()) {
    inLoi(d, c.error().msg);
    return 1;
  }
  BoDem b{d, {}};
  std::optional<safegate::LoiAn> e;
  const size_t n = a.size() - 1;
  if (sub == "ls") {
    if (n > 1) {
      e = safegate::LoiAn(Err("cú pháp: safemod ls [thư-mục]"));
    } else {
      e = safegate::LietKeTai(*c, n == 1 ? a[1] : "", b.ghi());
    }
  } else if (sub == "doc") {
    if (n != 1) {
      e = safegate::LoiAn(Err("cú pháp: safemod doc <tệp>"));
    } else {
      e = safegate::DocTai(*c, a[1], b.ghi());
    }
  } else if (sub == "grep") {
    if (n < 1 || n > 2) {
      e = safegate::LoiAn(Err("cú pháp: safemod grep <chuỗi> [đường-dẫn]"));
    } else if (a[1].starts_with('-') || (n == 2 && a[2].starts_with('-'))) {
      e = safegate::LoiAn(Err("`grep` cần <mẫu> [đường dẫn] (không bắt đầu bằng -)"));
    } else {
      e = safegate::TimTai(*c, a[1], n == 2 ? a[2] : "", b.ghi());
    }
  } else if (sub == "mem") {
    return safemodMem(d, *c, a);
  } else if (sub == "run") {
    if (n < 1) {
      inLoi(d, "thiếu đường dẫn script");
      return 1;
    }
    const Args rest(a.begin() + 2, a.end());
    auto kq = safegate::ChayCtx(
        nullptr, *c, a[1], rest, [&](std::string_view s) { d.out(s); }, [&](std::string_view s) { d.err(s); });
    safemodBaoXong(d);
    if (kq.loi) {
      inLoi(d, *kq.loi);
      return kq.code == 0 ? 1 : kq.code;
    }
    return kq.code;
  }
  b.xa();
  if (e) {
    inLoi(d, e->msg);
    return 1;
  }
  return 0;
}

}  // namespace

std::string hookAgentTuArgs(const Args& a) {
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w == "--") break;
    if (w == "--agent" || w == "-agent") return i + 1 < a.size() ? a[i + 1] : "";
    for (std::string_view p : {"--agent=", "-agent="}) {
      if (w.starts_with(p)) return w.substr(p.size());
    }
  }
  return "";
}

int safemodHook(const safemodDeps& d, const Args& a) {
  canhSuCo(hookAgentTuArgs(a));
  auto co = docCoHook(d, a);
  if (co.loi) {
    const std::string ag = co.agent.empty() ? hookAgentTuArgs(a) : co.agent;
    return safegate::traLoiHook(ag, false, "tham số hook sai", d.out, d.err);
  }
  datTraLoiSuCo(co.agent);
  if (!co.cwd.starts_with('/')) {
    return safegate::traLoiHook(co.agent, false, "hook thiếu --cwd <đường dẫn tuyệt đối>", d.out, d.err);
  }
  auto exe = d.exe ? d.exe() : Result<std::string>(Err("không có"));
  if (!exe.ok() || exe->empty()) {
    return safegate::traLoiHook(co.agent, false, "không biết đường dẫn binary", d.out, d.err);
  }
  safegate::HookOpts o;
  o.ConfigDir = d.configDir;
  o.Agent = co.agent;
  o.Conv = co.conv;
  o.User = co.user;
  o.Cwd = co.cwd;
  o.JuvBin = *exe;
  o.Keys = d.keys;
  o.Now = d.now;
  o.OTPDaDat = d.otpDaDat;
  o.HoiConv = hoiMacDinh(d);
  o.KhiDoiAgent = [](const std::string& ag) { datTraLoiSuCo(ag); };
  const safegate::DocVao in = [&d](size_t cap) {
    suCoThu(d);
    return d.in(cap);
  };
  return safegate::ChayHook(o, in, d.out, d.err);
}

Result<Ctx> safemodNapCtx(const safemodDeps& d, const YeuCauKenh& q) {
  auto ans = hoiMacDinh(d)(q);
  if (!ans.ok()) return Err(fmt::format("không xác nhận được cuộc chat an toàn với JUV: {}", ans.error().msg));
  if (auto s = ans->Kiem(); !s.ok()) return s.error();
  auto exe = d.exe ? d.exe() : exePhanGiai();
  if (!exe.ok()) return exe.error();
  Result<std::string> wd = Err("");
  if (d.getwd) {
    wd = d.getwd();
  } else {
    char buf[PATH_MAX];
    wd = ::getcwd(buf, sizeof buf) ? Result<std::string>(std::string(buf)) : Result<std::string>(Err("getcwd"));
  }
  if (!wd.ok() || !safegate::CungThuMuc(*wd, ans->Cwd)) {
    return Err("thư mục làm việc của lệnh không khớp cuộc chat do host xác nhận — từ chối");
  }
  safegate::NapOpts n;
  n.ConfigDir = d.configDir;
  n.AgentID = ans->Agent;
  n.ConvID = ans->Conv;
  n.UserID = ans->User;
  n.Cwd = ans->Cwd;
  n.JuvBin = *exe;
  n.Keys = d.keys;
  n.Now = d.now;
  n.OTPDaDat = d.otpDaDat;
  auto c = safegate::NapCtx(n);
  if (!c.ok()) return c.error();
  if (d.xinKhoa) {
    c->XinKhoa = d.xinKhoa;
  } else if (!d.hoiConv) {
    // One lock in the host covers every command process of the chat.
    const std::string cfg = d.configDir;
    c->XinKhoa = [cfg](const std::string& kind) { return safegate::XinKhoaQuaSock(cfg, kind); };
  }
  return c;
}

void safemodBaoXong(const safemodDeps& d) {
  YeuCauKenh q;
  q.Sub = "xong";
  (void)hoiMacDinh(d)(q);
}

int safemodMem(const safemodDeps& d, Ctx& c, const Args& a) {
  Args toks{c.JuvBin, "safemod"};
  toks.insert(toks.end(), a.begin(), a.end());
  auto l = safegate::phanTichToks(toks, c.JuvBin);
  if (l.ok() && l->Loai != "mem") l = Err("không phải lệnh mem");
  if (!l.ok()) {
    inLoi(d, l.error().msg);
    return 1;
  }
  auto s = l->Mem == "save" ? c.KiemStateTuoi() : c.KiemState();
  if (!s.ok()) {
    inLoi(d, s.error().msg);
    return 1;
  }
  return d.mem ? d.mem(*l) : safemodMemThat(c, *l);
}

int safemodMemThat(const Ctx& c, const LenhAn& l) {
  ::setenv("JUV_CONV_ID", c.ConvID.c_str(), 1);
  if (l.Mem == "tree" || l.Mem == "counter" || l.Mem == "entries") {
    // The memory store's own command line is not part of this build.
    std::fputs("❌ lệnh \"mem\" chưa có trong bản này\n", stderr);
    return 1;
  }
  if (l.Mem != "save") return 2;
  if (auto s = safegate::MemChoGhi(c, l.MemTopic, static_cast<int64_t>(l.MemPrompt.size() + l.MemAnswer.size()));
      !s.ok()) {
    std::fprintf(stderr, "JUV chế độ an toàn: %s\n", s.error().msg.c_str());
    return 1;
  }
  auto body = safemodMemSaveJSON(c.ConvID, l);
  if (!body.ok()) {
    std::fprintf(stderr, "❌ %s\n", body.error().msg.c_str());
    return 1;
  }
  return agentCLIPrint(agentCLIDo("POST", "/api/zidori/save-flat", *body));
}

Result<std::string> safemodMemSaveJSON(const std::string& conv, const LenhAn& l) {
  try {
    const nlohmann::json entry{{"prompt", l.MemPrompt}, {"answer", l.MemAnswer}, {"tags", nlohmann::json::array()}};
    const nlohmann::json j{
        {"conv_id", conv},
        {"juv_entries",
         nlohmann::json::array({{{"topic_id", l.MemTopic}, {"new_entry", nlohmann::json::array({entry})}}})}};
    return j.dump();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

Result<std::string> exePhanGiai() {
  auto p = platform::SelfExePath();
  if (!p.ok()) return p.error();
  char buf[PATH_MAX];
  if (realpath(p->c_str(), buf) == nullptr) return Err(fmt::format("realpath {}: {}", *p, std::strerror(errno)));
  return std::string(buf);
}

safemodDeps safemodDepsThat() {
  safemodDeps d;
  auto cfg = config::Dir();
  d.configDir = cfg.ok() ? *cfg : "";
  d.keys = safegate::KhoaNhung();
  d.in = [](size_t cap) { return docFd(0, cap); };
  d.out = [](std::string_view s) { return ghiFd(1, s); };
  d.err = [](std::string_view s) { return ghiFd(2, s); };
  d.getenv = [](const char* k) { return std::getenv(k); };
  d.otpDaDat = []() -> Result<bool> {
    auto r = auth::SafemodOTPDaDatThat();
    if (!r.ok()) return Err(r.error().msg);
    return *r;
  };
  d.exe = exePhanGiai;
  return d;
}

int runSafemodWith(const safemodDeps& d, const Args& a) {
  if (a.empty() || a[0] == "-h" || a[0] == "--help" || a[0] == "help") {
    std::string text = helpPromptText("juv_help_safemod", {{"JUV_BIN", juvSelfPath()}});
    d.out(std::string(text.empty() ? std::string_view(kHelpSafemod) : boXuongDongCuoi(text)) + "\n");
    return 0;
  }
  const Args rest(a.begin() + 1, a.end());
  if (a[0] == "hook") return safemodHook(d, rest);
  if (a[0] == "landlock-exec") return platform::ChayLandlockChild(rest);
  if (a[0] == "ls" || a[0] == "doc" || a[0] == "mem" || a[0] == "run" || a[0] == "grep") return lenhNgCanh(d, a);
  d.err(fmt::format("juv safemod: lệnh con {} không có\n{}\n", safegate::QuoteText(a[0]), kHelpSafemod));
  return 2;
}

int runSafemod(const Args& args) { return runSafemodWith(safemodDepsThat(), args); }

}  // namespace juv::app
