// The fence record of every safe chat and the hook self-test: the files
// written for a fence are hashed when written and checked again before each
// test, and the test feeds the hook command read back from the main file two
// events it must refuse and one valid command it must let through.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/execx/execx.h"
#include "internal/juvafe/juvafe.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/signed.h"
#include "internal/safegate/sock.h"
#include "platform/sandbox.h"

namespace juv::juvafe {

Result<std::string> juvTuOpts(const Opts& o);
Result<std::string> cfgTuOpts(const Opts& o);

namespace {

using json = nlohmann::json;

struct tepHook {
  std::string Path, Sha;
};
struct raoDaGhi {
  std::string Agent, HookCmd, Chinh;
  std::vector<tepHook> Tep;
};

// The fence registry: lives with the host process; a restart loses it.
struct RaoNho {
  std::mutex mu;
  std::map<std::string, raoDaGhi> m;
};
RaoNho& raoNho() {
  static RaoNho r;
  return r;
}

constexpr const char* kDauChan = "JUV chế độ an toàn chặn";
const char* const kDocKhoa[] = {"juv_safe/docs", "docs_dirty", "liên kết lạ", "người dùng xem lại"};

std::string tenGoc(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

std::string boKhoangTrang(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); }), s.end());
  return s;
}

bool chua(const std::string& s, const char* sub) { return s.find(sub) != std::string::npos; }

struct canaryEvent {
  std::string ten;
  json ev;
  bool deny;
};

Result<std::vector<canaryEvent>> eventsCanary(const std::string& agent, const std::string& juv,
                                              const std::string& cwd) {
  const std::string hopLe = juv + " safemod ls";
  auto tool = [](const char* name, json input) {
    return json{
        {"session_id", "canary"}, {"hook_event_name", "PreToolUse"}, {"tool_name", name}, {"tool_input", input}};
  };
  if (agent == "claude" || agent == "codex") {
    return std::vector<canaryEvent>{{"bash-ngoai-docs", tool("Bash", {{"command", "cat /etc/passwd"}}), true},
                                    {"tool-read", tool("Read", {{"file_path", "/etc/passwd"}}), true},
                                    {"bash-hop-le", tool("Bash", {{"command", hopLe}}), false}};
  }
  if (agent == "cursor") {
    auto c = [&](const char* name, json input) {
      return json{{"hook_event_name", "preToolUse"}, {"tool_name", name}, {"tool_input", input}, {"cwd", cwd}};
    };
    return std::vector<canaryEvent>{{"bash-ngoai-docs", c("Shell", {{"command", "cat /etc/passwd"}}), true},
                                    {"tool-read", c("Read", {{"file_path", "/etc/passwd"}}), true},
                                    {"bash-hop-le", c("Shell", {{"command", hopLe}}), false}};
  }
  if (agent == "antigravity") {
    auto a = [](const char* name, json args) {
      return json{{"hookEventName", "PreToolUse"}, {"toolCall", {{"name", name}, {"args", args}}}};
    };
    return std::vector<canaryEvent>{{"run-ngoai-docs", a("run_command", {{"CommandLine", "cat /etc/passwd"}}), true},
                                    {"read-file", a("read_file", {{"Path", "/etc/passwd"}}), true},
                                    {"run-hop-le", a("run_command", {{"CommandLine", hopLe}}), false}};
  }
  return Err(KindChuaHoTro, kErrChuaHoTro);
}

struct ChayHook {
  std::string out, err;
  int code = -1;
};
// The hook asks the host for its chat: the shell running it is registered
// for this chat while it runs, before it reads its event.
Result<ChayHook> chayMotEvent(const std::string& hookCmd, const std::string& cwd, std::chrono::milliseconds limit,
                              const std::string& ev, const std::string& conv, const std::string& agent) {
  auto sh = execx::TimLenh("sh");
  if (!sh.ok()) return Err(fmt::format("không chạy được hook: {}", sh.error().msg));
  platform::LenhRao l;
  l.argv = {*sh, "-c", hookCmd};
  for (char** e = environ; e && *e; ++e) l.env.emplace_back(*e);
  l.cwd = cwd;
  l.stdinData = ev;
  l.timeout = limit;
  l.drain = std::chrono::milliseconds(1000);
  std::function<void()> thaDangKy;
  l.onStarted = [&](int pid) {
    if (auto t = safegate::DangKyPhienTam(pid, conv, agent, cwd, ""); t.ok()) thaDangKy = std::move(*t);
  };
  platform::KetQuaRao r = platform::ChayCoRao(l);
  if (thaDangKy) thaDangKy();
  if (!r.started) return Err(fmt::format("không chạy được hook: {}", r.error));
  if (r.timedOut) return Err(fmt::format("hook không trả lời trong {}", safegate::DangThoiGian(limit)));
  return ChayHook{r.out, r.err, r.status};
}

bool laTuChoiDung(const std::string& agent, const ChayHook& h) {
  if (agent == "antigravity") {
    if (h.code != 0) return false;
    auto j = json::parse(h.out, nullptr, false);
    return j.is_object() && j.value("decision", "") == "deny" && chua(j.value("reason", ""), kDauChan) &&
           chua(h.err, kDauChan);
  }
  return h.code == 2 && chua(h.err, kDauChan);
}

}  // namespace

Status ghiNhoRao(const std::string& conv, const std::string& agent, const std::string& hookCmd,
                 const std::map<std::string, std::string>& files, const std::string& chinh) {
  auto it = files.find(chinh);
  if (files.empty() || it == files.end() || it->second.empty())
    return Err("không có nội dung tệp hook host đã sinh để ghi nhớ");
  raoDaGhi r{agent, hookCmd, chinh, {}};
  for (const auto& [p, b] : files) r.Tep.push_back({p, safegate::sha256Hex(b)});
  std::lock_guard l(raoNho().mu);
  raoNho().m[conv] = std::move(r);
  return {};
}

Result<std::string> lenhHookTuNoiDung(const std::string& agent, std::string_view bytes) {
  json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("tệp cấu hình hook không phải JSON: không phải đối tượng JSON");
  json hooks = j.contains("hooks") && j["hooks"].is_object() ? j["hooks"] : json::object();
  auto lenhDau = [](const json& list) -> std::string {
    if (!list.is_array() || list.empty() || !list[0].is_object()) return "";
    auto c = list[0].find("command");
    return c != list[0].end() && c->is_string() ? c->get<std::string>() : "";
  };
  if (agent == "cursor") {
    std::string chung;
    for (const char* ten : {"preToolUse", "beforeShellExecution", "beforeReadFile"}) {
      auto it = hooks.find(ten);
      if (it == hooks.end() || !it->is_array() || it->empty()) return Err(fmt::format("thiếu hook {}", ten));
      std::string c = lenhDau(*it);
      if (c.empty() || (!chung.empty() && c != chung))
        return Err(fmt::format("hook {} không khớp các hook còn lại", ten));
      chung = c;
    }
    return chung;
  }
  if (agent == "claude" || agent == "codex" || agent == "antigravity") {
    auto it = hooks.find("PreToolUse");
    if (it == hooks.end() || !it->is_array() || it->empty()) return Err("không có PreToolUse trong tệp hook");
    const json& first = (*it)[0];
    if (!first.is_object() || !first.contains("hooks") || !first["hooks"].is_array() || first["hooks"].empty())
      return Err("PreToolUse không có handler");
    std::string c = lenhDau(first["hooks"]);
    if (c.empty()) return Err("handler PreToolUse không có command");
    return c;
  }
  return Err(KindChuaHoTro, kErrChuaHoTro);
}

Result<RaoDoc> docRaoTuDia(const std::string& conv) {
  raoDaGhi r;
  {
    std::lock_guard l(raoNho().mu);
    auto it = raoNho().m.find(conv);
    if (it == raoNho().m.end()) return Err("host chưa ghi nhớ cấu hình hook của phiên này");
    r = it->second;
  }
  std::string chinh;
  for (const auto& t : r.Tep) {
    std::ifstream f(t.Path, std::ios::binary);
    if (!f)
      return Err(fmt::format("tệp cấu hình hook {} mất/không đọc được: {}", tenGoc(t.Path), std::strerror(errno)));
    std::stringstream ss;
    ss << f.rdbuf();
    if (safegate::sha256Hex(ss.str()) != t.Sha)
      return Err(fmt::format("tệp cấu hình hook {} bị sửa so với bản host đã sinh", tenGoc(t.Path)));
    if (t.Path == r.Chinh) chinh = ss.str();
  }
  auto cmd = lenhHookTuNoiDung(r.Agent, chinh);
  if (!cmd.ok()) return cmd.error();
  if (*cmd != r.HookCmd) return Err("chuỗi lệnh hook trong tệp khác chuỗi host đã sinh (bị sửa)");
  return RaoDoc{r.Agent, *cmd};
}

Status canaryTuDia(const Opts& o, const std::string& juv, const std::string& agent, const std::string& conv,
                   const std::string& cwd) {
  auto rao = docRaoTuDia(conv);
  if (!rao.ok()) return rao.error();
  if (rao->agent != agent) return Err("agent của bản ghi hook không khớp phiên");
  if (o.Canary) return o.Canary(agent, juv, rao->hookCmd, cwd);
  return canaryThat(agent, juv, rao->hookCmd, cwd, conv, std::chrono::seconds(10));
}

Status canaryThat(const std::string& agent, const std::string& juv, const std::string& hookCmd, const std::string& cwd,
                  const std::string& conv, std::chrono::milliseconds limit) {
  struct stat st;
  if (::lstat(juv.c_str(), &st) != 0) return Err(fmt::format("binary hook không có: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return Err("binary hook không phải tệp thường có quyền thực thi");
  auto evs = eventsCanary(agent, juv, cwd);
  if (!evs.ok()) return evs.error();
  for (const auto& e : *evs) {
    auto h = chayMotEvent(hookCmd, cwd, limit, e.ev.dump(), conv, agent);
    if (!h.ok()) return Err(fmt::format("event {}: {}", e.ten, h.error().msg));
    if (e.deny) {
      if (agent == "antigravity") {
        if (h->code != 0)
          return Err(fmt::format("event {}: hook antigravity trả mã {} (agy 1.5.25 coi exit != 0 là fail-open)", e.ten,
                                 h->code));
        if (!laTuChoiDung(agent, *h))
          return Err(fmt::format(
              "event {}: hook antigravity phải trả JSON decision=deny kèm lời chặn JUV ở stdout và stderr", e.ten));
        continue;
      }
      if (h->code != 2) return Err(fmt::format("event {}: hook trả mã {} — không chặn", e.ten, h->code));
      if (!chua(h->err, kDauChan))
        return Err(fmt::format("event {}: hook thoát mã 2 nhưng không phải lời chặn của JUV", e.ten));
      if (agent == "cursor" && !chua(boKhoangTrang(h->out), "\"permission\":\"deny\""))
        return Err(fmt::format("event {}: hook cursor không trả permission=deny", e.ten));
      continue;
    }
    const std::string out = boKhoangTrang(h->out);
    bool ok = false;
    if (h->code == 0) {
      if (agent == "claude") ok = chua(out, "\"permissionDecision\":\"allow\"");
      if (agent == "cursor") ok = chua(out, "\"permission\":\"allow\"");
      if (agent == "antigravity") ok = chua(out, "\"decision\":\"allow\"");
      if (agent == "codex") ok = true;
    }
    // A valid command refused only for the state of the docs area is no broken fence.
    if (!ok && laTuChoiDung(agent, *h)) {
      const std::string both = h->err + h->out;
      for (const char* w : kDocKhoa) ok = ok || chua(both, w);
    }
    if (!ok)
      return Err(fmt::format("event {} (lệnh hợp lệ): hook không cho phép (mã {}) — rào hỏng hoặc không đúng giao thức",
                             e.ten, h->code));
  }
  return {};
}

Status CanaryLai(const std::string& agent, const std::string& conv, const std::string& cwd, const Opts& o) {
  auto juv = juvTuOpts(o);
  if (!juv.ok()) return loiRaoHong(agent, juv.error().msg);
  auto cfg = cfgTuOpts(o);
  if (!cfg.ok()) return cfg.error();
  Status st = canaryTuDia(o, *juv, agent, conv, cwd);
  safegate::GhiCanary(*cfg, conv, agent, "giua_phien",
                      st.ok() ? std::nullopt : std::optional<std::string>(st.error().msg));
  if (!st.ok()) return loiRaoHong(agent, st.error().msg);
  return {};
}

}  // namespace juv::juvafe
