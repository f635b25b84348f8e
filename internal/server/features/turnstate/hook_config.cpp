#include "internal/server/features/turnstate/hook_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/text.h"
#include "internal/juvagent/sessions.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::server {

namespace fs = std::filesystem;

namespace {

bool coKyTuDieuKhien(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string selfExe() {
  auto exe = platform::SelfExePath();
  return exe.ok() ? *exe : "";
}

}  // namespace

bool winSafeExec(const std::string& path) {
  if (path.empty()) return false;
  for (unsigned char c : path) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::strchr("_./:+@-", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

std::string quoteExecPathFor(const std::string& path) {
  if (TrimSpace(path).empty() || coKyTuDieuKhien(path)) return "";
  if (winSafeExec(path)) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string stopHookCommandFor(const std::string& exe, const std::string& url) {
  if (TrimSpace(exe).empty()) {
    // The URL sits inside the shell's single quotes: one that could end them
    // gives no hook.
    if (url.find('\'') != std::string::npos || coKyTuDieuKhien(url)) return "";
    return "sh -c 'curl -s -H \"X-JUV-Conv-Key: $JUV_CONV_KEY\" \"${JUV_STOP_URL:-" + url +
           "}?conv_id=$JUV_CONV_ID\" >/dev/null 2>&1 || true'";
  }
  std::string q = quoteExecPathFor(exe);
  if (q.empty()) return "";
  return q + " task done --hook";
}

std::string stopHookCommand(const std::string& url) { return stopHookCommandFor(selfExe(), url); }

std::optional<std::vector<std::string>> stopHookArgvFor(const std::string& exe) {
  if (TrimSpace(exe).empty() || coKyTuDieuKhien(exe)) return std::nullopt;
  return std::vector<std::string>{exe, "task", "done", "--hook"};
}

std::optional<std::vector<std::string>> stopHookArgv() { return stopHookArgvFor(selfExe()); }

nlohmann::json claudeHookHandlerFor(const std::string& command) {
  // The command is already one POSIX shell line: no shell is named.
  return nlohmann::json{{"type", "command"}, {"command", command}};
}

Result<nlohmann::json> readJSONObject(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return nlohmann::json::object();
    return Err(fmt::format("đọc {}: {}", path, std::strerror(errno)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Err(fmt::format("đọc {}: lỗi đọc", path));
  const std::string text = ss.str();
  if (TrimSpace(text).empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err(fmt::format("parse {}: không phải JSON", path));
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return Err(fmt::format("parse {}: không phải một object JSON", path));
  return j;
}

Status writeJSONObject(const std::string& path, const nlohmann::json& obj) {
  std::string data;
  try {
    data = obj.dump(2) + "\n";
  } catch (const std::exception& e) {
    return Err(fmt::format("mã hoá {}: {}", path, e.what()));
  }
  // A link stays a link: the file it points at is replaced.
  std::error_code ec;
  fs::path target = path;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return Err(fmt::format("đọc liên kết {}: {}", target.string(), ec.message()));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Err(fmt::format("ghi {}: {}", path, std::strerror(errno)));
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Err(fmt::format("ghi {}: {}: {}", path, what, std::strerror(e)));
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Err(fmt::format("ghi {}: close: {}", path, std::strerror(errno)));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Err(fmt::format("ghi {}: rename: {}", path, std::strerror(e)));
  }
  return {};
}

nlohmann::json filterOutMarkerOne(const nlohmann::json& list, const std::string& marker) {
  nlohmann::json out = nlohmann::json::array();
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    std::string text;
    try {
      text = e.dump();
    } catch (const std::exception&) {
      out.push_back(e);
      continue;
    }
    if (text.find(marker) == std::string::npos) out.push_back(e);
  }
  return out;
}

nlohmann::json filterOutMarker(const nlohmann::json& list, const std::string& marker) {
  return filterOutMarkerOne(filterOutMarkerOne(list, kMarkerStopURL), marker);
}

Status writeCursorStopHook(const std::string& folder, const std::string& url, const std::optional<std::string>& exe) {
  const fs::path dir = fs::path(folder) / ".cursor";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("tạo {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0755);
  const std::string file = (dir / "hooks.json").string();
  auto cfg = readJSONObject(file);
  if (!cfg.ok()) return cfg.error();
  nlohmann::json obj = std::move(*cfg);
  if (!obj.contains("version")) obj["version"] = 1;
  nlohmann::json hooks = obj.contains("hooks") && obj["hooks"].is_object() ? obj["hooks"] : nlohmann::json::object();
  nlohmann::json stop = hooks.contains("stop") && hooks["stop"].is_array() ? hooks["stop"] : nlohmann::json::array();
  stop = filterOutMarker(stop, kMarkerHook);
  const std::string cmd = exe ? stopHookCommandFor(*exe, url) : stopHookCommand(url);
  if (cmd.empty()) return Err("không quote an toàn được đường dẫn juv — bỏ ghi Stop hook");
  stop.push_back({{"command", cmd}});
  hooks["stop"] = std::move(stop);
  obj["hooks"] = std::move(hooks);
  return writeJSONObject(file, obj);
}

std::string opencodeHostConfigPath() { return juvagent::OpencodeHostConfig(); }

Result<bool> ensureOpencodePermissionAt(const std::string& path) {
  auto cfg = readJSONObject(path);
  if (!cfg.ok()) return false;  // never rewrite a file that does not parse
  nlohmann::json obj = std::move(*cfg);
  nlohmann::json perm =
      obj.contains("permission") && obj["permission"].is_object() ? obj["permission"] : nlohmann::json::object();
  bool added = false;
  for (const char* k : {"edit", "bash", "webfetch", "doom_loop", "external_directory"}) {
    if (perm.contains(k)) continue;
    perm[k] = "allow";
    added = true;
  }
  if (!added) return false;
  obj["permission"] = std::move(perm);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Err(fmt::format("tạo {}: {}", fs::path(path).parent_path().string(), ec.message()));
  if (Status st = writeJSONObject(path, obj); !st.ok()) return st.error();
  return true;
}

void ensureOpencodePermission() {
  const std::string path = opencodeHostConfigPath();
  if (path.empty()) return;
  if (auto r = ensureOpencodePermissionAt(path); !r.ok())
    logx::Printf("[opencode] ghi permission allow lỗi: {}", r.error().msg);
}

}  // namespace juv::server
