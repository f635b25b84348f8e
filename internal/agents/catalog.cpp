#include "internal/agents/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/logx/log.h"

namespace juv::agents {

namespace {

// The makers' web host, where the mini persona's thumbnail is published.
constexpr const char* kMakersWebHost = "https://juv.example";

const std::vector<Spec> kRegistry{
    {"claude", "Claude Code", {"claude"}, {}, {".claude/.credentials.json", ".claude/settings.json"}},
    {"aider", "Aider", {"aider"}, {}, {}},
    {"codex", "Codex", {"codex"}, {}, {".codex/auth.json"}},
    {"opencode",
     "OpenCode",
     {"opencode"},
     {"~/.opencode/bin/opencode"},
     {".opencode/opencode.json", ".config/opencode/opencode.json"}},
    {"cursor",
     "Cursor Agent",
     {"cursor-agent", "cursor"},
     {"~/.local/bin/cursor-agent"},
     {"Library/Application Support/Cursor/User/globalStorage/state.vscdb",
      ".config/Cursor/User/globalStorage/state.vscdb", ".cursor/User/globalStorage/state.vscdb"}},
    {"antigravity",
     "AntiGravity CLI",
     {"agy", "antigravity-cli"},
     {},
     {"Library/Application Support/Antigravity/User/globalStorage/state.vscdb", ".gemini/*cred*.json"}},
    {"chatgpt", "ChatGPT CLI", {"chatgpt"}, {}, {}},
    {"kiro", "Kiro", {"kiro-cli"}, {"~/.local/bin/kiro-cli"}, {".aws/sso/cache/kiro-auth-token-cli.json"}},
    {"hermes", "Hermes Agent", {"hermes"}, {}, {}},
    {"sgpt", "Shell-GPT", {"sgpt"}, {}, {}},
    {"grok", "Grok", {"grok"}, {"~/.grok/bin/grok", "~/.local/bin/grok"}, {".grok/auth.json"}},
    {"keppo-mini", "Keppo Mini", {"keppo-mini"}, {"~/.local/bin/keppo-mini"}, {".cli-proxy-api/*.json"}},
    {"keppo-medium", "Keppo ơi", {"pi"}, {}, {}},
};

struct IconRow {
  const char* id;
  const char* icon;
};
constexpr std::array<IconRow, 13> kAgentIcons{{
    {"claude", "\u2733\uFE0F"},
    {"codex", "\U0001F9E0"},
    {"cursor", "\U0001F5B1\uFE0F"},
    {"opencode", "\U0001F9E9"},
    {"antigravity", "\U0001FA90"},
    {"chatgpt", "\U0001F4AC"},
    {"kiro", "\U0001F300"},
    {"hermes", "\U0001F4EC"},
    {"aider", "\U0001F527"},
    {"sgpt", "\U0001F41A"},
    {"grok", "\U0001F6F0\uFE0F"},
    {"keppo-mini", "\U0001F331"},
    {"keppo-medium", "\U0001F331"},
}};

// Shells, interpreters, network tools and other ways out, compared after the
// normalisation of LenhBiCam.
const std::unordered_set<std::string> kExtraLenhCam{
    "sh",      "bash",    "zsh",   "fish",     "dash",      "ksh",     "csh",   "tcsh",   "cmd",  "powershell",
    "pwsh",    "curl",    "wget",  "python",   "python2",   "python3", "node",  "nodejs", "deno", "bun",
    "ruby",    "perl",    "php",   "lua",      "osascript", "env",     "sudo",  "su",     "doas", "ssh",
    "scp",     "nc",      "ncat",  "netcat",   "socat",     "telnet",  "xargs", "eval",   "exec", "open",
    "wscript", "cscript", "mshta", "rundll32", "regsvr32",  "cargo",   "go",    "npm",    "npx",  "pip",
    "pip3",    "git",     "tmux",  "screen",   "rm",        "dd"};

std::shared_mutex extraMu;
std::shared_ptr<const std::vector<Extra>> extraDs = std::make_shared<const std::vector<Extra>>();
ExtraGateFn extraGate;

std::shared_ptr<const std::vector<Extra>> snapshot() {
  std::shared_lock lock(extraMu);
  return extraDs;
}

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// ^[a-z0-9-]{2,32}$
bool extraID(const std::string& s) {
  if (s.size() < 2 || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,39}$
bool extraCmd(const std::string& s) {
  if (s.empty() || s.size() > 40 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

Status specLoi(const Spec& s) {
  if (!extraID(s.ID)) return Err(fmt::format("agent id {} không hợp lệ", logx::Quote(s.ID)));
  bool reserved = startsWith(s.ID, "keppo-") || startsWith(s.ID, "juv-") || startsWith(s.ID, "agent-") ||
                  s.ID == "system" || s.ID == "core" || s.ID == "gemini";
  for (const auto& r : kRegistry) reserved = reserved || r.ID == s.ID;
  if (reserved) {
    return Err(fmt::format("agent id {} trùng/dành cho agent của JUV", logx::Quote(s.ID)));
  }
  return Status::Ok();
}

bool gateAccepts(const Extra& e) { return !extraGate || extraGate(e); }

}  // namespace

const std::vector<Spec>& Registry() { return kRegistry; }

std::optional<Spec> SpecByID(const std::string& id) {
  for (const auto& r : kRegistry) {
    if (r.ID == id) return r;
  }
  if (auto e = ExtraByID(id)) return e->spec;
  return std::nullopt;
}

Status KiemKhai(const Spec& s) {
  if (Status st = specLoi(s); !st.ok()) return st;
  if (!s.ExtraPaths.empty()) {
    return Err("agent ngoài không được khai đường dẫn tuyệt đối (extra_paths)");
  }
  if (s.Commands.empty() || s.Commands.size() > 4) return Err("agent cần 1–4 tên lệnh");
  for (const auto& c : s.Commands) {
    if (!extraCmd(c)) return Err(fmt::format("lệnh {} phải là tên trơn", logx::Quote(c)));
    if (LenhBiCam(c)) {
      return Err(
          fmt::format("lệnh {} nằm trong denylist (shell/trình chạy script/công cụ mạng) — không được khai làm agent",
                      logx::Quote(c)));
    }
  }
  for (const auto& g : s.LoginGlobs) {
    bool ok = !g.empty() && g[0] == '.' && g.find("..") == std::string::npos && g.find(':') == std::string::npos;
    if (!ok) {
      return Err(fmt::format("login_globs {} phải tương đối thư mục home, bắt đầu '.'", logx::Quote(g)));
    }
  }
  return Status::Ok();
}

Status KiemKhaiWasm(const Spec& s) {
  if (Status st = specLoi(s); !st.ok()) return st;
  if (!s.Commands.empty() || !s.ExtraPaths.empty() || !s.LoginGlobs.empty()) {
    return Err("agent spawn_mode=wasm không được khai commands/login_globs/extra_paths");
  }
  if (TrimSpace(s.Name).empty()) return Err("agent cần tên hiển thị");
  return Status::Ok();
}

Status kiemExtra(const Extra& e) {
  if (e.SpawnMode == "wasm") {
    if (e.Phien.Co()) {
      return Err("agent spawn_mode=wasm không được khai new_args/resume_args/bypass_args/node_min");
    }
    return KiemKhaiWasm(e.spec);
  }
  if (!e.SpawnMode.empty()) {
    return Err(fmt::format("spawn_mode {} không hỗ trợ", logx::Quote(e.SpawnMode)));
  }
  if (Status st = KiemKhai(e.spec); !st.ok()) return st;
  return KiemPhien(e.Phien);
}

void SetExtra(const std::vector<Extra>& list) {
  auto kept = std::make_shared<std::vector<Extra>>();
  std::unordered_set<std::string> seen;
  for (const auto& e : list) {
    if (seen.count(e.spec.ID) || !kiemExtra(e).ok()) continue;
    seen.insert(e.spec.ID);
    kept->push_back(e);
  }
  std::unique_lock lock(extraMu);
  extraDs = std::move(kept);
}

std::vector<Extra> Extras() {
  auto all = snapshot();
  std::vector<Extra> out;
  for (const auto& e : *all) {
    if (gateAccepts(e)) out.push_back(e);
  }
  return out;
}

std::optional<Extra> ExtraByID(const std::string& id) {
  auto all = snapshot();
  for (const auto& e : *all) {
    if (e.spec.ID == id && gateAccepts(e)) return e;
  }
  return std::nullopt;
}

std::vector<Extra> ExtraSao() { return *snapshot(); }

std::optional<Extra> ExtraByIDKhongGate(const std::string& id) {
  auto all = snapshot();
  for (const auto& e : *all) {
    if (e.spec.ID == id) return e;
  }
  return std::nullopt;
}

void SetExtraGate(ExtraGateFn gate) { extraGate = std::move(gate); }

std::string Icon(const std::string& id) {
  for (const auto& r : kAgentIcons) {
    if (id == r.id) return r.icon;
  }
  return "";
}

std::string AvatarURL(const std::string& id) {
  if (id == "keppo-mini") return std::string(kMakersWebHost) + "/pub/module-thumbnail/keppo-mini.png";
  if (id == "keppo-medium") return "/api/agents/keppo-medium/avatar";
  return "";
}

bool LenhBiCam(const std::string& name) {
  std::string n = ToLower(name);
  for (std::string_view suf : {".exe", ".cmd", ".bat", ".com"}) {
    if (n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0) {
      n.resize(n.size() - suf.size());
    }
  }
  return kExtraLenhCam.count(n) > 0;
}

bool LaLauncherIDEAntigravity(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  return ToLower(p).find("\\appdata\\local\\antigravity\\bin\\") != std::string::npos;
}

}  // namespace juv::agents
