#include "internal/server/features/agentsetup/spawn.h"

#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/agents/catalog.h"
#include "internal/agentspawn/command.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "platform/platform.h"

extern char** environ;

namespace juv::server::agentsetup {

namespace {

namespace fs = std::filesystem;

// A failure text in a verdict is cut to this many bytes.
constexpr size_t kVerdictTextMax = 160;
constexpr const char* kMissingOptional = "Missing optional dependency";
constexpr const char* kVerdictOK = "OK (đã cài — --version chạy được; login/quota user tự xử ở shell)";

std::string cut(const std::string& s, size_t max) { return s.size() > max ? s.substr(0, max) + "…" : s; }

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Keeps the last value of every name, at the place of its first entry.
std::vector<std::string> oneEach(const std::vector<std::string>& env) {
  std::map<std::string, size_t> at;
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string n = nameOf(e);
    if (auto it = at.find(n); it != at.end()) {
      out[it->second] = e;
      continue;
    }
    at[n] = out.size();
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> globSorted(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

}  // namespace

std::string urlPort(const std::string& url) {
  // scheme://host:port/...
  auto s = url.find("://");
  std::string rest = s == std::string::npos ? url : url.substr(s + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return "";
    rest = rest.substr(close + 1);
    return rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : "";
  }
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return "";
  std::string p = rest.substr(colon + 1);
  if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
  return p;
}

const std::vector<std::string>& agentSetupOrder() {
  static const std::vector<std::string> ids{"claude",      "codex", "cursor", "kiro",       "opencode",
                                            "antigravity", "grok",  "hermes", "keppo-mini", "keppo-medium"};
  return ids;
}

bool laAgentSetup(const std::string& id) {
  const auto& o = agentSetupOrder();
  return std::find(o.begin(), o.end(), id) != o.end();
}

bool laAgentHeThong(const std::string& id) { return id == "opencode" || id == "keppo-mini" || id == "keppo-medium"; }

std::string tenDep(const std::string& id) {
  std::string t = TrimSpace(id);
  if (t.empty()) return "";
  t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

std::string agentDisplayName(const std::string& id) {
  for (const auto& r : agents::Registry())
    if (r.ID == id) return r.Name;
  if (auto ex = agents::ExtraByIDKhongGate(id); ex && !ex->spec.Name.empty()) return ex->spec.Name;
  if (id == "keppo-x") return "Keppo X";
  if (id == "commandcode") return "Command Code";
  return id;
}

std::vector<std::string> hostEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> agentWorkerEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                        const std::string& hostURL) {
  std::vector<std::string> env;
  for (const auto& e : base) {
    if (e.rfind("FORCE_COLOR=", 0) == 0 || e.rfind("CLICOLOR_FORCE=", 0) == 0) continue;
    env.push_back(e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::string url = TrimSpace(hostURL);
  if (!url.empty()) {
    env.push_back("JUV_HOST_URL=" + url);
    if (std::string p = urlPort(url); !p.empty()) env.push_back("JUV_PORT=" + p);
  }
  return oneEach(agentspawn::GhimJuv(oneEach(env)));
}

std::string durationText(std::chrono::seconds d) {
  long long t = d.count();
  long long h = t / 3600, m = (t % 3600) / 60, s = t % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

ProbeResult probeRun(const std::string& path, const std::vector<std::string>& args, std::chrono::seconds timeout,
                     const std::vector<std::string>& env) {
  auto [program, argv] = agentspawn::ResolveExec(path, args);
  execx::Cmd cmd = execx::Lenh(program, argv);
  if (Status st = execx::KiemTraCmd(&cmd); !st.ok()) return {false, st.error().msg};
  execx::ChayOpts o;
  o.limit = timeout;
  o.combine = true;
  o.env = env;
  execx::KetQuaChay r = execx::ChayVoi(cmd.path, argv, o);
  std::string out = TrimSpace(r.out);
  if (r.batDauLoi) return {false, "không chạy được: " + r.status.error().msg};
  if (r.quaHan) return {false, "quá " + durationText(timeout) + " — đã kill (treo / không headless / mạng chậm?)"};
  if (!r.status.ok()) {
    std::string msg = r.status.error().msg;
    if (!out.empty()) msg += " | " + out;
    return {false, msg};
  }
  return {true, out};
}

std::vector<std::string> testArgs(const std::string& id, const nlohmann::json* spec) {
  std::vector<std::string> out;
  if (spec && spec->is_object()) {
    auto e = spec->find(id);
    if (e != spec->end() && e->is_object()) {
      auto t = e->find("test");
      if (t != e->end() && t->is_array())
        for (const auto& a : *t)
          if (a.is_string()) out.push_back(a.get<std::string>());
    }
  }
  if (out.empty()) out.push_back("--version");
  return out;
}

std::string npmPrefix() {
  auto base = platform::UserConfigDir();
  if (!base.ok()) return "";
  return *base + "/juv/npm-global";
}

std::vector<std::string> codexExeTuTepDS(const std::string& codexPath, const std::string& prefix) {
  std::vector<std::string> roots{prefix, fs::path(codexPath).parent_path().parent_path().string()};
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (root.empty() || root == ".") continue;
    for (const std::string& pkg : {root + "/lib/node_modules/@openai/codex", root + "/node_modules/@openai/codex"}) {
      for (const std::string& pat : {pkg + "/node_modules/@openai/*/vendor/*/bin/codex", pkg + "/vendor/*/bin/codex"}) {
        for (const auto& m : globSorted(pat))
          if (fsx::CoFile(m)) out.push_back(m);
      }
    }
  }
  return out;
}

std::string kiemCodexDuBo(const std::string& codexPath, const std::string& prefix) {
  auto cands = codexExeTuTepDS(codexPath, prefix);
  if (cands.empty()) return "";
  for (const auto& c : cands) {
    std::error_code ec;
    if (fs::exists(fs::path(c).parent_path() / "codex-code-mode-host", ec)) return "";
  }
  return "Codex cài thiếu phần chạy Code Mode cho máy này";
}

Verdict spawnTestAgent(const std::string& id, const std::string& path, const nlohmann::json* spec,
                       const std::vector<std::string>& env, std::chrono::seconds timeout) {
  if (path.empty()) return {"fail", "chưa có đường dẫn CLI"};
  std::error_code ec;
  if (!fs::exists(path, ec)) return {"fail", "đường dẫn không tồn tại: " + path};
  if (agentwrapper::isGUIAppLauncher(path)) {
    if (agents::LaLauncherIDEAntigravity(path))
      return {"reinstall", "Đây là AntiGravity IDE, chưa phải AntiGravity CLI — bấm Cài lại để JUV cài bản CLI"};
    return {"fail", "trỏ tới app GUI/IDE (mở app desktop) — chưa có CLI headless chạy trong terminal"};
  }
  ProbeResult r = probeRun(path, testArgs(id, spec), timeout, env);
  if (r.ok) {
    if (id == "codex") {
      if (std::string e = kiemCodexDuBo(path, npmPrefix()); !e.empty())
        return {"reinstall", e + " — bấm Cài lại giúp mình nhé"};
    }
    return {"ok", kVerdictOK};
  }
  std::string text = cut(TrimSpace(r.text), kVerdictTextMax);
  if (r.text.find(kMissingOptional) == std::string::npos)
    return {"fail", "chưa cài / path lỗi (--version fail): " + text};
  std::string name = tenDep(id);
  if (name.empty()) name = "Agent";
  return {"reinstall", name + " trên máy bạn cài thiếu phần chạy — bấm Cài lại giúp mình nhé: " + text};
}

}  // namespace juv::server::agentsetup
