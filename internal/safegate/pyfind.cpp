#include "internal/safegate/pyfind.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "platform/platform.h"

namespace juv::safegate {

namespace {

std::optional<std::string> thatPy(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : std::string();
}

std::string noiOS(std::string_view goos, const std::string& dir, const std::string& name) {
  const char sep = goos == "windows" ? '\\' : '/';
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + sep + name;
}

std::vector<std::string> tenPython(std::string_view goos) {
  if (goos == "windows") return {"python.exe", "python3.exe"};
  return {"python3"};
}

// The candidate test: a real interpreter outside the working folder; the
// answer is its real path.
std::optional<std::string> thuUngVien(std::string_view goos, const std::string& c, const std::string& cwd,
                                      const std::string& cwdThat) {
  const bool win = goos == "windows";
  if (win && laWindowsApps(c)) return std::nullopt;
  struct stat st;
  if (stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (win ? st.st_size < 1 : (st.st_mode & 0111) == 0) return std::nullopt;
  auto real = thatPy(c);
  if (!real) return std::nullopt;
  if (win && laWindowsApps(*real)) return std::nullopt;
  if (trongThuMucOS(goos, cwd, c) || trongThuMucOS(goos, cwd, *real) || trongThuMucOS(goos, cwdThat, *real)) {
    return std::nullopt;
  }
  return real;
}

}  // namespace

int pyDirVersion(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  size_t cut = dir.find_last_of("/\\");
  std::string name = ToLower(cut == std::string_view::npos ? dir : dir.substr(cut + 1));
  if (name.size() < 7 || !name.starts_with("python3")) return -1;
  size_t i = 7;
  if (i < name.size() && name[i] == '.') ++i;
  long long v = 0;
  size_t digits = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (name[i] - '0');
    if (v > INT_MAX) return 0;
  }
  return digits == 0 ? 0 : static_cast<int>(v);
}

std::vector<std::string> sortPyDirsDesc(std::vector<std::string> dirs) {
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return pyDirVersion(a) > pyDirVersion(b); });
  return dirs;
}

std::vector<std::string> dirsPythonTrongGoc(const std::vector<std::string>& roots) {
  std::vector<std::string> out, seen;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    std::string key = root;
    while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
    std::replace(key.begin(), key.end(), '\\', '/');
    key = ToLower(key);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    DIR* d = opendir(root.c_str());
    if (d == nullptr) continue;
    const std::string_view sep = root.find('\\') != std::string::npos ? "windows" : "linux";
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = noiOS(sep, root, name);
      struct stat st;
      if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (pyDirVersion(name) >= 0) out.push_back(full);
    }
    closedir(d);
  }
  return sortPyDirsDesc(std::move(out));
}

std::vector<std::string> dirsHomeWindows(const std::string& home) {
  std::vector<std::string> roots;
  std::string la = envTrim("LOCALAPPDATA");
  if (!la.empty() && (home.empty() || trongThuMucOS("windows", home, la))) {
    roots.push_back(noiOS("windows", noiOS("windows", la, "Programs"), "Python"));
  }
  if (!home.empty()) roots.push_back(home + "\\AppData\\Local\\Programs\\Python");
  return dirsPythonTrongGoc(roots);
}

std::vector<std::string> dirsHeThong(std::string_view goos) {
  if (goos == "darwin") return {"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"};
  if (goos == "windows") {
    std::string pf = envTrim("ProgramFiles"), pf86 = envTrim("ProgramFiles(x86)");
    return dirsPythonTrongGoc({pf.empty() ? "C:\\Program Files" : pf, pf86.empty() ? "C:\\Program Files (x86)" : pf86});
  }
  return {"/usr/bin", "/bin", "/usr/local/bin"};
}

Result<PythonTimDuoc> timPythonOS(std::string_view goos, const std::string& cwd, const std::string& home,
                                  std::vector<std::string> sysDirs, const std::string& searchPath) {
  const bool win = goos == "windows";
  if (win) sysDirs = sortPyDirsDesc(std::move(sysDirs));
  const std::string cwdThat = cwd.empty() ? "" : thatPy(cwd).value_or("");
  const std::string homeThat = home.empty() ? "" : thatPy(home).value_or("");
  const auto names = tenPython(goos);

  std::vector<std::string> cands;
  for (const auto& d : sysDirs) {
    if (d.empty()) continue;
    for (const auto& n : names) cands.push_back(noiOS(goos, d, n));
  }
  for (const auto& raw : tachPathOS(goos, searchPath)) {
    std::string e = TrimSpace(raw);
    if (e.empty() || !isAbsPath(goos, e)) continue;
    for (const auto& n : names) cands.push_back(noiOS(goos, e, n));
  }

  auto trongHome = [&](const std::string& c, const std::string& real) {
    return trongThuMucOS(goos, home, c) || trongThuMucOS(goos, home, real) || trongThuMucOS(goos, homeThat, real);
  };
  std::optional<std::string> nhoHome;
  for (const auto& c : cands) {
    auto real = thuUngVien(goos, c, cwd, cwdThat);
    if (!real) continue;
    if (!trongHome(c, *real)) return PythonTimDuoc{*real, ""};
    if (!nhoHome) nhoHome = *real;
  }
  if (win && !nhoHome) {
    for (const auto& d : dirsHomeWindows(home)) {
      for (const auto& n : names) {
        if (auto real = thuUngVien(goos, noiOS(goos, d, n), cwd, cwdThat)) {
          nhoHome = *real;
          break;
        }
      }
      if (nhoHome) break;
    }
  }
  if (nhoHome) return PythonTimDuoc{*nhoHome, kCanhBaoHome};
  if (win) {
    if (auto real = thuUngVien(goos, noiOS(goos, winSystemRoot(), "py.exe"), cwd, cwdThat)) {
      return PythonTimDuoc{*real, kCanhBaoPyLauncher};
    }
  }
  return Err("không tìm thấy python3/python an toàn trên máy (ngoài cwd) — cài python3 hệ thống rồi thử lại");
}

Result<PythonTimDuoc> TimPython(const std::string& cwd) {
  const std::string_view goos = platform::GoosName();
  const char* path = std::getenv("PATH");
  return timPythonOS(goos, cwd, platform::HomeDir().value_or(""), dirsHeThong(goos), path ? path : "");
}

std::string winSystemRoot() {
  std::string r = envTrim("SystemRoot");
  if (r.empty()) r = envTrim("SYSTEMROOT");
  return r.empty() ? "C:\\Windows" : r;
}

std::string pathScript(std::string_view goos) {
  if (goos == "darwin") return "/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin";
  if (goos == "windows") {
    std::string root = winSystemRoot();
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return root + "\\System32;" + root;
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

std::string homeScript() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] == '/') return h;
  // The password database's, not a relative HOME the caller was given.
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr &&
      res->pw_dir[0] != '\0') {
    return res->pw_dir;
  }
  return "/";
}

std::string langScript() {
  const char* l = std::getenv("LANG");
  std::string_view v = l ? l : "";
  bool ok = !v.empty() && v.size() <= 32 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_' || c == '@';
  });
  return ok ? std::string(v) : "C.UTF-8";
}

std::vector<std::string> envScript(std::string_view goos, const std::string& home, const std::string& tmp) {
  const std::string lang = "LANG=" + langScript();
  if (goos == "windows") {
    return {"PATH=" + pathScript(goos),
            "HOME=" + home,
            "USERPROFILE=" + home,
            lang,
            "TMPDIR=" + tmp,
            "TEMP=" + tmp,
            "TMP=" + tmp,
            "SYSTEMROOT=" + winSystemRoot()};
  }
  return {"PATH=" + pathScript(goos), "HOME=" + home, lang, "TMPDIR=" + tmp};
}

bool isAbsPath(std::string_view goos, std::string_view p) {
  if (goos != "windows") return p.starts_with('/');
  if (p.starts_with("\\\\") || p.starts_with("//")) return true;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

std::vector<std::string> tachPathOS(std::string_view goos, std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  const char sep = goos == "windows" ? ';' : ':';
  for (;;) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string normWinPath(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return fsx::Clean(ToLower(s));
}

bool trongThuMucOS(std::string_view goos, const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  if (goos == "windows") {
    std::string r = normWinPath(root), p = normWinPath(path);
    if (p == r) return true;
    return p.starts_with(r.ends_with('/') ? r : r + "/");
  }
  return trongThuMuc(root, path);
}

bool trongThuMuc(const std::string& root, const std::string& path) {
  const std::string r = fsx::Clean(root), p = fsx::Clean(path);
  if (p == r) return true;
  if (r.starts_with('/') != p.starts_with('/')) return false;
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  if (r == ".." || r.starts_with("../")) return false;
  return p.starts_with(r + "/");
}

bool laWindowsApps(std::string_view p) {
  std::string s = "/" + std::string(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = ToLower(s);
  return s.find("/microsoft/windowsapps/") != std::string::npos || s.ends_with("/microsoft/windowsapps");
}

}  // namespace juv::safegate
