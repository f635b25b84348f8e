#include "internal/safegate/hook.h"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/signed.h"

namespace juv::safegate {

namespace {

using json = nlohmann::json;

std::string thayDieuKhien(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
  }
  return out;
}

// One line of sorted keys, with <, > and & escaped as agents' parsers expect.
std::string dongJSON(const json& j) {
  const std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else {
      out += ch;
    }
  }
  return out + "\n";
}

// A text field: absent and null read as empty; anything else but a text fails.
Result<std::string> chuoi(const json& o, const char* key, const std::string& tienTo) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(tienTo + "phải là chuỗi");
  return it->get<std::string>();
}

Result<Event> docAntigravity(const json& tc) {
  if (!tc.is_object()) return Err("toolCall thiếu name");
  auto n = tc.find("name");
  if (n == tc.end() || !n->is_string() || n->get<std::string>().empty()) return Err("toolCall thiếu name");
  Event e;
  e.Name = n->get<std::string>();
  if (auto a = tc.find("args"); a != tc.end() && !a->is_null()) {
    if (!a->is_object()) return Err("toolCall thiếu name");
    auto c = chuoi(*a, "CommandLine", "CommandLine: ");
    if (!c.ok()) return c.error();
    e.Command = std::move(*c);
  }
  return e;
}

std::string sach(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

std::string boGachCuoi(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

TraLoiSan DungTraLoiChan(std::string_view agent, std::string_view reason) {
  const std::string msg = kTienToChan + thayDieuKhien(reason);
  TraLoiSan t;
  t.err = msg + "\n";
  if (agent == "cursor") {
    t.out = dongJSON(json{{"agent_message", msg}, {"permission", "deny"}, {"user_message", msg}});
  } else if (agent == "antigravity") {
    t.out = dongJSON(json{{"decision", "deny"}, {"reason", msg}});
    t.code = 0;
  }
  return t;
}

int traLoiHook(std::string_view agent, bool allow, std::string_view reason, const GhiRaFn& out, const GhiRaFn& err) {
  if (allow) {
    if (agent == "claude") {
      const json j{{"hookSpecificOutput",
                    {{"hookEventName", "PreToolUse"},
                     {"permissionDecision", "allow"},
                     {"permissionDecisionReason", "juv safe-mode: lệnh safemod hợp lệ"}}}};
      return out(dongJSON(j)) ? 0 : 2;
    }
    if (agent == "cursor") return out(dongJSON(json{{"permission", "allow"}})) ? 0 : 2;
    if (agent == "antigravity") {
      if (out(dongJSON(json{{"decision", "allow"}}))) return 0;
      return traLoiHook(agent, false, "không ghi được quyết định allow", out, err);
    }
    return 0;
  }
  const TraLoiSan t = DungTraLoiChan(agent, reason);
  if (!t.out.empty()) (void)out(t.out);
  (void)err(t.err);
  return t.code;
}

bool CungThuMuc(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (boGachCuoi(sach(a)) == boGachCuoi(sach(b))) return true;
  char ra[PATH_MAX], rb[PATH_MAX];
  if (realpath(a.c_str(), ra) == nullptr || realpath(b.c_str(), rb) == nullptr) return false;
  return std::string(ra) == std::string(rb);
}

Status ConvThongTin::Kiem() const {
  if (Verdict == "deny") return Err(fmt::format("host từ chối: {}", Reason));
  if (!Verdict.empty() && Verdict != "ok") return Err("host trả verdict lạ");
  if (!ConvHopLe(Conv)) return Err("host trả conv không hợp lệ");
  if (!agentHopLe(Agent)) return Err(fmt::format("host trả agent {} chưa hỗ trợ chế độ an toàn", QuoteText(Agent)));
  if (!Cwd.starts_with('/')) return Err("host trả cwd không tuyệt đối");
  return {};
}

Result<Event> ParseEvent(std::string_view agent, std::string_view raw) {
  if (!agentHopLe(agent)) return Err(fmt::format("agent {} chưa hỗ trợ", QuoteText(agent)));
  json j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("event không phải JSON object");
  if (agent == "antigravity") {
    for (const char* k : {"toolCall", "tool_call"}) {
      if (auto it = j.find(k); it != j.end()) return docAntigravity(*it);
    }
  }
  auto ten = chuoi(j, "tool_name", "tool_name: ");
  if (!ten.ok()) return ten.error();
  std::string cmd;
  if (auto ti = j.find("tool_input"); ti != j.end()) {
    if (!ti->is_object() && !ti->is_string()) return Err("tool_input phải là object hoặc chuỗi");
    if (ti->is_object()) {
      auto c = chuoi(*ti, "command", "command: ");
      if (!c.ok()) return c.error();
      cmd = std::move(*c);
    }
  }
  if (cmd.empty()) {
    auto c = chuoi(j, "command", "command: ");
    if (!c.ok()) return c.error();
    cmd = std::move(*c);
  }
  Event e;
  e.Command = std::move(cmd);
  if (!ten->empty()) {
    e.Name = std::move(*ten);
    return e;
  }
  if (agent != "cursor") return Err("thiếu tool_name");
  auto hen = chuoi(j, "hook_event_name", "");
  if (!hen.ok()) return hen.error();
  if (!hen->empty()) {
    e.Name = std::move(*hen);
  } else if (!e.Command.empty()) {
    e.Name = "beforeShellExecution";
  } else if (j.contains("file_path")) {
    e.Name = "beforeReadFile";
  } else {
    return Err("event cursor không nhận ra");
  }
  return e;
}

namespace {

struct ChayMot {
  const HookOpts& o;
  const GhiRaFn& out;
  const GhiRaFn& err;
  std::string agent;  // whose format the answer takes

  int chan(std::string_view reason) { return traLoiHook(agent, false, reason, out, err); }
  void doiAgent(const std::string& a) {
    agent = a;
    if (o.KhiDoiAgent) o.KhiDoiAgent(a);
  }
  void somLog(std::string_view msg) { ghiNhatKySom(o.ConfigDir, msg); }

  int chay(const DocVao& in) {
    auto ev = in ? in(kMaxEvent + 1) : Result<std::string>(Err("không có đầu vào"));
    if (!ev.ok() || ev->empty() || ev->size() > kMaxEvent) {
      somLog("hook: event rỗng hoặc quá lớn");
      return chan("event rỗng hoặc lớn hơn 1 MB");
    }
    if (!o.HoiConv) {
      somLog("hook: thiếu kênh hỏi host");
      return chan("hook không có kênh hỏi host (socket)");
    }
    YeuCauKenh y;
    y.Sub = "hook";
    auto host = o.HoiConv(y);
    Status ok = host.ok() ? host->Kiem() : Status(host.error());
    if (!ok.ok()) {
      somLog("hook: không xác nhận được cuộc chat với host: " + ok.error().msg);
      return chan("không xác nhận được cuộc chat an toàn với JUV (host/socket): " + ok.error().msg);
    }
    if (o.Conv != host->Conv || o.Agent != host->Agent) {
      somLog("hook: đối số --conv/--agent lệch so với host — dùng giá trị của host");
    }
    if (!CungThuMuc(o.Cwd, host->Cwd)) {
      somLog("hook: đối số --cwd lệch so với host — DENY");
      doiAgent(host->Agent);
      return chan("đối số --cwd của hook lệch so với cuộc chat do host xác nhận");
    }
    doiAgent(host->Agent);
    NapOpts n;
    n.ConfigDir = o.ConfigDir;
    n.AgentID = host->Agent;
    n.ConvID = host->Conv;
    n.UserID = host->User;
    n.Cwd = host->Cwd;
    n.JuvBin = o.JuvBin;
    n.Keys = o.Keys;
    n.Now = o.Now;
    n.GOOS = o.GOOS;
    n.OTPDaDat = o.OTPDaDat;
    auto c = NapCtx(n);
    if (!c.ok()) {
      auto dir = ThuMucConv(o.ConfigDir, host->Conv);
      if (ConvHopLe(host->Conv) && !o.ConfigDir.empty() && dir.ok()) {
        ghiNhatKyTen(*dir, kTepNhatKy, "DENY", "hook ctx: " + c.error().msg);
      } else {
        somLog("hook ctx: conv hoặc cấu hình không hợp lệ");
      }
      return chan("không dựng được ngữ cảnh an toàn: " + c.error().msg);
    }
    auto e = ParseEvent(agent, *ev);
    if (!e.ok()) {
      c->log("DENY", "hook event: " + e.error().msg);
      return chan("event không đọc được: " + e.error().msg);
    }
    Verdict v = Decide(*c, *e);
    if (v.Allow) {
      c->log("ALLOW", fmt::format("hook agent={} tool={} loai={} sub={}", agent, e->Name, v.Loai, v.Lenh.Loai));
    } else {
      c->log("DENY", fmt::format("hook agent={} tool={} lydo={} cmdlen={} cmdsha={}", agent, e->Name, v.Reason,
                                 e->Command.size(), sha256Hex(e->Command)));
    }
    return traLoiHook(agent, v.Allow, v.Reason, out, err);
  }
};

}  // namespace

int ChayHook(const HookOpts& o, const DocVao& in, const GhiRaFn& out, const GhiRaFn& err) {
  ChayMot m{o, out, err, o.Agent};
  try {
    return m.chay(in);
  } catch (const std::exception& ex) {
    return m.chan(fmt::format("lỗi nội bộ: {}", ex.what()));
  } catch (...) {
    return m.chan("lỗi nội bộ: ngoại lệ không rõ");
  }
}

}  // namespace juv::safegate
