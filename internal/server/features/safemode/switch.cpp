// The agent wrapper's safe-mode switch: whether a chat can be safe at all,
// the clean change between safe and normal sessions, the fenced command line
// and environment, the registration of the started process with the gate,
// and the stop of safe sessions whose fence cannot be kept.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/agents/catalog.h"
#include "internal/agentscan/detect.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/execx/execx.h"
#include "internal/logx/log.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/notice.h"
#include "internal/safegate/run.h"
#include "internal/server/features/safemode/safemode.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

// A mode switch waits this long for a WebAssembly session to end.
constexpr std::chrono::milliseconds kChoDungWasm{5000};
constexpr std::chrono::milliseconds kNhipDungWasm{20};

Error boc(const Error& e) { return Err(KindSafeError, e.msg); }

}  // namespace

std::vector<std::string> boCoVuotQuyen(const std::vector<std::string>& args) {
  static const char* const kBypass[] = {"--auto",
                                        "--yolo",
                                        "--trust",
                                        "--always-approve",
                                        "--trust-all-tools",
                                        "--dangerously-skip-permissions",
                                        "--dangerously-bypass-approvals-and-sandbox"};
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (std::find(std::begin(kBypass), std::end(kBypass), args[i]) != std::end(kBypass)) continue;
    if (args[i] == "--sandbox" && i + 1 < args.size() && args[i + 1] == "disabled") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

Result<SafeArgs> apDungSafe(const std::string& agent, const std::string& key, const std::string& cwd,
                            const std::string& /*program*/, const std::vector<std::string>& args,
                            const juvafe::Opts& o) {
  SafeArgs out;
  out.args = boCoVuotQuyen(args);
  auto p = juvafe::Prepare(agent, key, cwd, o);
  if (!p.ok()) return p.error();
  out.args.insert(out.args.end(), p->ExtraArgs.begin(), p->ExtraArgs.end());
  out.env = p->ExtraEnv;
  return out;
}

Result<std::string> cliVersion(const std::string& path) {
  if (path.empty()) return Err("không biết đường dẫn CLI");
  auto r = execx::Chay(std::chrono::seconds(5), false, "", path, {"--version"});
  if (!r.status.ok()) return r.status.error();
  std::string v = r.out;
  auto a = v.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  auto b = v.find_last_not_of(" \t\r\n");
  return v.substr(a, b - a + 1);
}

Status Safemode::safeCheck(const std::string& agent, const std::string& cwd, bool wasm) {
  if (cwd.empty() || cwd[0] != '/') return boc(Err(juvafe::kErrThieuCwd));
  if (auto st = juvafe::KiemTraHoTro(agent, wasm); !st.ok()) return boc(st.error());
  if (auto st = safegate::KiemTraChayDuocScript(); !st.ok()) return boc(st.error());
  return {};
}

Status Safemode::chuyenCheDo(const std::string& key, bool safe, bool wasm) {
  agentwrapper::Wrapper* w = s_.agentParts.agents.get();
  if (!w) return {};
  auto recorded = w->SafeRunCua(key);
  agentwrapper::SessionManager* m = w->PhienQL();
  if (!recorded || *recorded == safe || !m || !m->IsRunning(key)) return {};
  if (wasm && w->WasmStop) {
    if (!w->WasmStop(key))
      return Err(fmt::format("không dừng được phiên cũ của chat {} — chưa đổi chế độ an toàn", key));
    (void)m->Stop(key);
    const auto het = std::chrono::steady_clock::now() + kChoDungWasm;
    while (m->IsRunning(key) && std::chrono::steady_clock::now() < het) std::this_thread::sleep_for(kNhipDungWasm);
    if (m->IsRunning(key))
      return Err(fmt::format("phiên cũ của chat {} chưa thoát hẳn — chưa đổi chế độ an toàn", key));
  } else if (Status st = m->Stop(key); !st.ok()) {
    return Err(
        fmt::format("không dừng sạch được phiên cũ của chat {} ({}) — chưa đổi chế độ an toàn", key, st.error().msg));
  }
  w->QuenSafeRun(key);
  return {};
}

std::vector<std::string> Safemode::SafeDangChay() {
  agentwrapper::Wrapper* w = s_.agentParts.agents.get();
  if (!w) return {};
  std::vector<std::string> keys = w->SafeRunKeys();
  agentwrapper::SessionManager* m = w->PhienQL();
  if (!m) return keys;
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (m->IsRunning(k)) out.push_back(k);
  return out;
}

void Safemode::dangKyAgentAnToan(const std::string& key, const std::string& agent, const std::string& cwd, bool safe) {
  agentwrapper::Wrapper* w = s_.agentParts.agents.get();
  if (!safe || !w || !w->PhienQL() || !s_.agentParts.spawn) return;
  auto [pid, ok] = s_.agentParts.spawn->PID(key);
  if (!ok || pid <= 0) {
    logx::Printf("safe: không biết PID agent của chat {} — safemod sẽ DENY", key);
    return;
  }
  if (Status st = hooks_.dangKyPhien(pid, key, agent, cwd, ""); !st.ok()) {
    logx::Printf("safe: không đăng ký được agent chat {} (pid {}): {} — dừng phiên (safemod sẽ DENY)", key, pid,
                 st.error().msg);
    SafeDungPhien(key, "process agent không đăng ký được (dùng chung giữa các chat)");
    return;
  }
  if (auto cfg = hooks_.configDir(); cfg.ok()) {
    if (auto dir = safegate::ThuMucConv(*cfg, key); dir.ok()) {
      (void)hooks_.ghiPhienBen(*cfg, key, agent, *dir, pid);
      std::lock_guard l(raoMu_);
      raoLanCuoi_[key] = std::chrono::system_clock::now();
    }
  }
}

std::pair<bool, bool> Safemode::SafeKiemRao(
    const std::string&, std::chrono::system_clock::time_point, bool,
    const std::function<Status(const std::string&, const std::string&, const std::string&)>&) {
  // No fence check between starts in this host; raoLanCuoi_ holds the
  // registration time such a check would start from.
  return {false, false};
}

void Safemode::SafeDungPhien(const std::string& key, const std::string& reason) {
  agentwrapper::Wrapper* w = s_.agentParts.agents.get();
  if (w) {
    if (agentwrapper::SessionManager* m = w->PhienQL()) (void)m->Stop(key);
    w->QuenSafeRun(key);
  }
  {
    std::lock_guard l(raoMu_);
    raoLanCuoi_.erase(key);
  }
  if (auto cfg = hooks_.configDir(); cfg.ok()) safegate::GhiThongBaoRao(*cfg, key, reason);
}

int Safemode::SafeDungTatCa(const std::string& reason) {
  auto keys = hooks_.dangChay();
  for (const auto& k : keys) SafeDungPhien(k, reason);
  return static_cast<int>(keys.size());
}

Result<std::string> Safemode::CLIVersion(const std::string& agent) {
  const auto& ok = juvafe::cliHoTro();
  if (std::find(ok.begin(), ok.end(), agent) == ok.end()) return std::string();
  std::string path;
  if (auto cfg = agentwrapper::recipeFromConfig(agent, ""); cfg && !cfg->path.empty()) path = cfg->path;
  agentwrapper::Wrapper* w = s_.agentParts.agents.get();
  if (path.empty() && w) {
    if (auto list = w->ListAgents(); list.ok()) {
      for (const auto& a : *list) {
        if (a.ID == agent && !a.Path.empty()) {
          path = a.Path;
          break;
        }
      }
    }
  }
  if (path.empty()) {
    if (auto spec = agents::SpecByID(agent)) {
      const std::string home = platform::HomeDir().value_or("");
      for (const auto& c : spec->Commands) {
        if (path = agentscan::LookCmd(home, c); !path.empty()) break;
      }
    }
  }
  if (path.empty()) return std::string();
  if (agent == "antigravity" && agentwrapper::isGUIAppLauncher(path)) {
    if (std::string cli = agentwrapper::cliAntigravity(); !cli.empty()) path = cli;
  }
  return cliVersion(path);
}

}  // namespace juv::server
