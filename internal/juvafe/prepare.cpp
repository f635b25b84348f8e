// Prepare: the per-agent hook and configuration files of a safe chat, the
// seeded juv_safe area, the banned environment, then the fence record and
// the self-test before the agent may run.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/config/config.h"
#include "internal/execx/execx.h"
#include "internal/juvafe/juvafe.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/notice.h"
#include "internal/safegate/signed.h"
#include "platform/platform.h"

namespace juv::juvafe {

const char* const kErrChuaHoTro =
    "agent này chưa hỗ trợ chế độ an toàn — chọn Keppo X / Claude / Antigravity / Cursor / Codex";
const char* const kErrThieuCwd = "thiếu cwd tuyệt đối: cuộc chat an toàn cần cwd là đường dẫn tuyệt đối";
const char* const kErrThieuCo = "CLI thiếu cờ bắt buộc của chế độ an toàn";
const char* const kErrRaoHong = "không dựng được rào an toàn";

namespace {

namespace fs = std::filesystem;

// The Claude tools denied in a safe chat, in byte order.
// The denied tools in the order of the argument; the settings file keeps them sorted.
const std::vector<std::string>& claudeDenyArg() {
  static const std::vector<std::string> v{"Write", "Edit", "MultiEdit", "NotebookEdit", "WebFetch", "WebSearch",
                                          "Read",  "Grep", "Glob",      "Task",         "Agent",    "Skill"};
  return v;
}
const std::vector<std::string>& claudeDeny() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> d = claudeDenyArg();
    std::sort(d.begin(), d.end());
    return d;
  }();
  return v;
}
const char* const kClaudeCoBatBuoc[] = {"--settings",          "--setting-sources", "--tools",
                                        "--strict-mcp-config", "--mcp-config",      "--disallowedTools"};
const char* const kAgyTepDangNhap[] = {"oauth_creds.json",
                                       "google_accounts.json",
                                       "jetski-standalone-oauth-token",
                                       "antigravity/antigravity-oauth-token",
                                       "antigravity/installation_id",
                                       "antigravity-cli/antigravity-oauth-token",
                                       "antigravity-cli/installation_id"};

std::string noi(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

Status taoThuMucMode(const std::string& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  if (::chmod(dir.c_str(), mode) != 0) return Err(fmt::format("chmod {}: {}", dir, std::strerror(errno)));
  return {};
}

// Writes the file whole with this mode (an older file is replaced).
Status ghiTep(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-juv";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(fmt::format("ghi {}: {}", path, std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(fmt::format("ghi {}: {}", path, std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Err(fmt::format("ghi {}: {}", path, std::strerror(errno)));
  }
  return {};
}

Result<std::string> docTep(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Err(std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The guidance each README holds; written once, never over the owner's.
struct Seed {
  const char* rel;
  const char* text;
};
const Seed kSeeds[] = {
    {"juv_safe/README.md",
     "# juv_safe — chế độ an toàn\n\nTrong chế độ an toàn agent chỉ trả lời bằng chữ; mọi việc khác đều bị chặn.\n"
     "- `docs/` và `images/`: agent chỉ đọc được qua `juv safemod ls|doc|grep`; không được có liên kết tượng trưng "
     "hay liên kết cứng.\n"
     "- `tools/<tên>.py`: script của chính bạn, chỉ chạy được sau khi duyệt trong JUV (chế độ an toàn, duyệt script) "
     "bằng mật khẩu safemod-otp; sửa script thì phải duyệt lại.\n"
     "- Script chạy bằng `python -I -B`, không thấy thư mục site của bạn; agent đọc được mọi thứ script in ra.\n"
     "- Script đã duyệt không được tạo liên kết trong `docs/` hay `images/`.\n"
     "- Module Keppo X giữ trạng thái hội thoại dưới gốc \"session\" của dịch vụ tệp, trong thư mục trạng thái riêng "
     "của JUV, không bao giờ mở bằng đường dẫn tuyệt đối.\n"},
    {"juv_safe/tools/README.md",
     "# tools\n\nĐặt `<tên>.py` (tối đa 256 KB) ở đây rồi duyệt trong JUV. Agent gọi "
     "`safemod run juv_safe/tools/<tên>.py <đối số>` sau đường dẫn `juv`.\n"
     "Đối số: chữ, số, khoảng trắng trong ngoặc kép và `- _ . , : / = @ +`; đường dẫn tuyệt đối, `..` và đường dẫn "
     "ngoài `juv_safe/` bị từ chối. Mỗi script nên tự kiểm tra đầu vào của mình.\n"},
    {"juv_safe/docs/README.md",
     "# docs\n\nTài liệu cho agent, chỉ đọc qua `juv safemod ls|doc|grep`. Không để liên kết tượng trưng hay liên "
     "kết cứng ở đây, nếu không mọi lần đọc bị chặn cho tới khi gỡ chúng.\n"},
    {"juv_safe/images/README.md",
     "# images\n\nẢnh, đọc qua `juv safemod doc juv_safe/images/<tệp>`. Không để liên kết.\n"},
};

Status ensureFolders(const std::string& cwd, Prep& p) {
  for (const char* d : {"juv_safe/tools", "juv_safe/docs", "juv_safe/images"}) {
    if (auto st = taoThuMucMode(cwd + "/" + d, 0755); !st.ok()) return st;
  }
  for (const auto& s : kSeeds) {
    std::string path = cwd + "/" + s.rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    (void)ghiTep(path, s.text, 0644);
  }
  p.ToolsDir = cwd + "/juv_safe/tools";
  p.DocsDir = cwd + "/juv_safe/docs";
  return {};
}

// What one agent's wiring wrote.
struct Wiring {
  std::vector<std::string> args, env;
  std::map<std::string, std::string> files;
  std::string chinh;
};

Status kiemCoClaude(const Opts& o) {
  Result<std::string> help = Err("");
  if (o.Help) {
    help = o.Help(o.CLIPath);
  } else if (o.CLIPath.empty()) {
    help = Err("không biết đường dẫn CLI");
  } else {
    auto r = execx::Chay(std::chrono::seconds(5), false, "", o.CLIPath, {"--help"});
    if (r.status.ok()) {
      help = r.out;
    } else {
      help = r.status.error();
    }
  }
  if (!help.ok()) return Err(KindThieuCo, fmt::format("{}: không dò được `--help`: {}", kErrThieuCo, help.error().msg));
  for (const char* f : kClaudeCoBatBuoc) {
    if (help->find(f) == std::string::npos) return Err(KindThieuCo, fmt::format("{}: thiếu {}", kErrThieuCo, f));
  }
  return {};
}

Result<Wiring> wireClaude(const std::string& convDir, const std::string& hook, const Opts& o) {
  if (auto st = kiemCoClaude(o); !st.ok()) return st.error();
  nlohmann::json settings;  // keys sorted
  settings["hooks"]["PreToolUse"] = nlohmann::json::array(
      {{{"matcher", "*"}, {"hooks", nlohmann::json::array({{{"type", "command"}, {"command", hook}}})}}});
  if (!o.StopHook.empty()) {
    settings["hooks"]["Stop"] =
        nlohmann::json::array({{{"hooks", nlohmann::json::array({{{"type", "command"}, {"command", o.StopHook}}})}}});
  }
  settings["permissions"]["deny"] = claudeDeny();
  const std::string path = convDir + "/settings.json";
  const std::string data = settings.dump(2);
  ::chmod(path.c_str(), 0600);
  ::unlink(path.c_str());
  if (auto st = ghiTep(path, data, 0400); !st.ok()) return st.error();
  Wiring w;
  w.args = {"--settings",
            path,
            "--setting-sources",
            "",
            "--tools",
            noi(safegate::TenCacTool("claude"), ","),
            "--strict-mcp-config",
            "--mcp-config",
            "{\"mcpServers\":{}}",
            "--disallowedTools=" + noi(claudeDenyArg(), ",")};
  w.files[path] = data;
  w.chinh = path;
  return w;
}

Result<Wiring> wireCodex(const std::string& cwd, const std::string& convDir, const std::string& hook) {
  const std::string home = convDir + "/codex_home";
  if (auto st = taoThuMucMode(home, 0700); !st.ok()) return st.error();
  if (auto h = platform::HomeDir()) {
    if (auto auth = docTep(*h + "/.codex/auth.json"); auth.ok()) {
      if (auto st = ghiTep(home + "/auth.json", *auth, 0600); !st.ok()) return st.error();
    }
  }
  const std::string run = convDir + "/run";
  if (auto st = taoThuMucMode(run, 0700); !st.ok()) return st.error();
  Wiring w;
  const std::string cfg = CodexConfigToml(cwd, run);
  const std::string hooks =
      "{\"hooks\":{\"PreToolUse\":[{\"hooks\":[{\"type\":\"command\",\"command\":" + quoteJSON(hook) + "}]}]}}";
  if (auto st = ghiTep(home + "/config.toml", cfg, 0600); !st.ok()) return st.error();
  if (auto st = ghiTep(home + "/hooks.json", hooks, 0600); !st.ok()) return st.error();
  w.files[home + "/hooks.json"] = hooks;
  w.files[home + "/config.toml"] = cfg;
  w.chinh = home + "/hooks.json";
  w.args = {"--dangerously-bypass-hook-trust"};
  w.env = {"CODEX_HOME=" + home};
  return w;
}

Result<Wiring> wireCursor(const std::string& cwd, const std::string& hook) {
  const std::string dir = cwd + "/.cursor";
  if (auto st = taoThuMucMode(dir, 0755); !st.ok()) return st.error();
  const std::string path = dir + "/hooks.json";
  if (auto old = docTep(path); old.ok() && old->find("safemod hook") == std::string::npos) {
    if (auto st = ghiTep(path + ".juv-bak", *old, 0600); !st.ok()) return st.error();
  }
  const std::string e = "[{\"command\":" + quoteJSON(hook) + "}]";
  const std::string data = "{\"version\":1,\"hooks\":{\"beforeShellExecution\":" + e + ",\"beforeReadFile\":" + e +
                           ",\"preToolUse\":" + e + "}}";
  if (auto st = ghiTep(path, data, 0600); !st.ok()) return st.error();
  Wiring w;
  w.files[path] = data;
  w.chinh = path;
  w.args = {"--trust"};
  return w;
}

// A login file copied and read back; a missing source is reported as such.
Status chepTepDangNhap(const std::string& src, const std::string& dst, bool* thieu) {
  *thieu = false;
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) {
    *thieu = errno == ENOENT;
    return Err(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return Err(fmt::format("nguồn đăng nhập là symlink (cấm): {}", src));
  if (!S_ISREG(st.st_mode)) return Err(fmt::format("nguồn đăng nhập không phải tệp thường: {}", src));
  auto data = docTep(src);
  if (!data.ok()) return data.error();
  if (auto s = taoThuMucMode(fs::path(dst).parent_path().string(), 0700); !s.ok()) return s;
  if (auto s = ghiTep(dst, *data, 0600); !s.ok()) return s;
  auto back = docTep(dst);
  if (!back.ok() || safegate::sha256Hex(*back) != safegate::sha256Hex(*data)) {
    ::unlink(dst.c_str());
    return Err("SHA-256 lệch sau sao chép đăng nhập");
  }
  ::chmod(dst.c_str(), 0600);
  return {};
}

Result<Wiring> wireAntigravity(const std::string& convDir, const std::string& hook) {
  const std::string home = convDir + "/gemini_home";
  const std::string gem = home + "/.gemini";
  const std::string cfg = gem + "/config";
  for (const auto& d : {home, gem, cfg}) {
    if (auto st = taoThuMucMode(d, 0700); !st.ok()) return st.error();
  }
  auto userHome = platform::HomeDir();
  if (!userHome) return Err("không biết thư mục nhà của người dùng");
  int copied = 0;
  for (const char* rel : kAgyTepDangNhap) {
    bool thieu = false;
    Status st = chepTepDangNhap(*userHome + "/.gemini/" + rel, gem + "/" + rel, &thieu);
    if (thieu) continue;
    if (!st.ok()) return Err(fmt::format("sao chép đăng nhập agy {}: {}", rel, st.error().msg));
    ++copied;
  }
  if (copied == 0) return Err("không có tệp đăng nhập Antigravity để sao chép (oauth) — đăng nhập agy rồi thử lại");
  (void)ghiTep(cfg + "/mcp_config.json", "{}", 0600);
  const std::string data =
      "{\"hooks\":{\"PreToolUse\":[{\"matcher\":\".*\",\"hooks\":[{\"type\":\"command\",\"command\":" +
      quoteJSON(hook) + ",\"timeout\":10}]}]}}";
  if (auto st = ghiTep(cfg + "/hooks.json", data, 0600); !st.ok()) return st.error();
  Wiring w;
  w.files[cfg + "/hooks.json"] = data;
  w.chinh = cfg + "/hooks.json";
  w.args = {"--dangerously-skip-permissions"};
  w.env = {"HOME=" + home};
  return w;
}

}  // namespace

Error loiRaoHong(const std::string& agent, const std::string& cause) {
  return Err(KindRaoHong, fmt::format("{} cho {}: {}", kErrRaoHong, agent, cause));
}

const std::vector<std::string>& cliHoTro() { return safegate::cliHoTro(); }

Status KiemTraHoTro(const std::string& agent, bool wasm) {
  if (wasm) return {};
  const auto& ok = cliHoTro();
  if (std::find(ok.begin(), ok.end(), agent) == ok.end()) return Err(KindChuaHoTro, kErrChuaHoTro);
  return {};
}

std::string quoteSh(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string quoteJSON(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string HookLenh(const std::string& juv, const std::string& agent, const std::string& conv,
                     const std::string& cwd) {
  return quoteSh(juv) + " safemod hook --agent " + quoteSh(agent) + " --conv " + quoteSh(conv) + " --cwd " +
         quoteSh(cwd);
}

std::string CodexConfigToml(const std::string& cwd, const std::string& runDir) {
  std::string t;
  t += "approval_policy = \"never\"\n";
  t += "web_search = \"disabled\"\n";
  t += "sandbox_mode = \"read-only\"\n";
  t += "default_permissions = \"juv-safe\"\n";
  t += "[permissions.juv-safe.filesystem]\n";
  t += "\":root\" = \"read\"\n";
  t += quoteJSON(runDir) + " = \"write\"\n";
  t += "[permissions.juv-safe.network]\n";
  t += "enabled = true\n";
  t += "[features]\n";
  t += "hooks = true\n";
  t += "[projects." + quoteJSON(cwd) + "]\n";
  t += "trust_level = \"trusted\"\n";
  return t;
}

std::vector<std::string> LocEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    auto bat = [&](const char* p) { return name.rfind(p, 0) == 0; };
    if (name == "ENV" || name == "BASH_ENV" || name == "NODE_PATH" || name == "NODE_OPTIONS" || bat("PYTHON") ||
        bat("LD_") || bat("DYLD_") || bat("CLAUDE_CODE_") || bat("JUV_CONV_"))
      continue;
    out.push_back(e);
  }
  return out;
}

Result<std::string> juvTuOpts(const Opts& o) {
  if (!o.JuvBin.empty()) return o.JuvBin;
  auto p = platform::SelfExePath();
  if (!p.ok()) return p.error();
  std::string s = *p;
  const std::string del = " (deleted)";
  if (s.size() > del.size() && s.compare(s.size() - del.size(), del.size(), del) == 0) s.resize(s.size() - del.size());
  std::error_code ec;
  auto r = fs::canonical(s, ec);
  if (ec) return Err(fmt::format("{}: {}", s, ec.message()));
  return r.string();
}

Result<std::string> cfgTuOpts(const Opts& o) {
  if (!o.ConfigDir.empty()) return o.ConfigDir;
  return config::Dir();
}

Result<Prep> Prepare(const std::string& agent, const std::string& conv, const std::string& cwd, const Opts& o) {
  if (!safegate::ConvHopLe(conv)) return Err("conv_id không hợp lệ cho chế độ an toàn");
  if (cwd.empty() || cwd[0] != '/') return Err(KindThieuCwd, kErrThieuCwd);
  if (auto st = KiemTraHoTro(agent, false); !st.ok()) return st.error();
  auto juv = juvTuOpts(o);
  if (!juv.ok()) return juv.error();
  auto cfg = cfgTuOpts(o);
  if (!cfg.ok()) return cfg.error();
  auto convDir = safegate::ThuMucConv(*cfg, conv);
  if (!convDir.ok()) return convDir.error();
  if (auto st = taoThuMucMode(*convDir, 0700); !st.ok()) return st.error();
  (void)safegate::MemDatLaiPhien(*cfg, conv);
  Prep p;
  p.ConvDir = *convDir;
  if (auto st = ensureFolders(cwd, p); !st.ok()) return st.error();
  const std::string hook = HookLenh(*juv, agent, conv, cwd);
  Result<Wiring> w = Err("");
  if (agent == "claude") {
    w = wireClaude(*convDir, hook, o);
  } else if (agent == "codex") {
    w = wireCodex(cwd, *convDir, hook);
  } else if (agent == "cursor") {
    w = wireCursor(cwd, hook);
  } else {
    w = wireAntigravity(*convDir, hook);
  }
  if (!w.ok()) return w.error();
  if (auto st = ghiNhoRao(conv, agent, hook, w->files, w->chinh); !st.ok()) return loiRaoHong(agent, st.error().msg);
  Status can = canaryTuDia(o, *juv, agent, conv, cwd);
  safegate::GhiCanary(*cfg, conv, agent, "spawn",
                      can.ok() ? std::nullopt : std::optional<std::string>(can.error().msg));
  if (!can.ok()) return loiRaoHong(agent, can.error().msg);
  p.ExtraArgs = std::move(w->args);
  p.ExtraEnv = std::move(w->env);
  return p;
}

}  // namespace juv::juvafe
