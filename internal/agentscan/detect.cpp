#include "internal/agentscan/detect.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/safego/safego.h"
#include "internal/updater/version.h"
#include "platform/platform.h"

namespace juv::agentscan {

std::function<std::chrono::system_clock::time_point()> demBayGio = [] { return std::chrono::system_clock::now(); };
std::function<VersionRun(const std::string&, const std::string&)> chayLenhPhienBan = runVersion;
std::function<std::string()> VersionNoiBo = [] { return updater::HostVersion; };

namespace {

constexpr auto kDemTTL = std::chrono::seconds(600);
constexpr auto kVersionLimit = std::chrono::milliseconds(3000);
constexpr size_t kVersionMax = 120;

using DemKey = std::tuple<std::string, std::string, std::string>;  // home, id, path

struct DemMuc {
  std::string version;
  bool broken = false;
  std::chrono::system_clock::time_point at;
};

std::mutex demMu;
std::condition_variable demCv;
std::map<DemKey, DemMuc> demCache;
std::set<DemKey> demDangChay;

bool isExecutableFile(const std::string& p) { return fsx::CoFile(p); }

std::string homeDir() {
  auto h = platform::HomeDir();
  return h ? *h : "";
}

// The host's own pi program; the configuration folder is not created here.
std::string piJUV() {
  auto base = platform::UserConfigDir();
  if (!base.ok()) return "";
  return base.value() + "/juv/bin/pi";
}

bool laBinaryNay(const std::string& path) {
  auto self = platform::SelfExePath();
  if (!self.ok() || self->empty() || path.empty()) return false;
  if (fsx::Clean(*self) == fsx::Clean(path)) return true;
  struct stat a {
  }, b{};
  if (::stat(self->c_str(), &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::pair<std::string, bool> probeVersion(const std::string& path) {
  for (const char* flag : {"--version", "-v"}) {
    VersionRun r = chayLenhPhienBan(path, flag);
    if (r.fail == VersionRun::None && !r.text.empty()) return {r.text, false};
    if (r.fail == VersionRun::Refused) return {"", true};
    if (r.fail == VersionRun::TimedOut) return {"", false};
  }
  return {"", false};
}

DemMuc demDo(const std::string& home, const std::string& id, const std::string& path) {
  DemKey key{home, id, path};
  std::unique_lock lock(demMu);
  for (;;) {
    auto it = demCache.find(key);
    if (it != demCache.end() && demBayGio() - it->second.at < kDemTTL) return it->second;
    if (!demDangChay.count(key)) break;
    demCv.wait(lock);
  }
  demDangChay.insert(key);
  lock.unlock();
  DemMuc m;
  try {
    auto [v, broken] = probeVersion(path);
    m.version = v;
    m.broken = broken;
  } catch (...) {
    // A faulty runner must not leave waiters hanging; it counts as a silent probe.
  }
  m.at = demBayGio();
  lock.lock();
  demCache[key] = m;
  demDangChay.erase(key);
  lock.unlock();
  demCv.notify_all();
  return m;
}

std::string versionCuaPath(const std::string& home, const std::string& path, const agents::Spec& spec) {
  if (laBinaryNay(path)) return VersionNoiBo();
  return demDo(home, spec.ID, path).version;
}

// An npm launcher of pi, by its own path or by where its link leads.
bool laPiNpmCaHaiPhia(const std::string& p) {
  if (laPiNpm(p)) return true;
  std::error_code ec;
  auto real = std::filesystem::canonical(p, ec);
  return !ec && laPiNpm(real.string());
}

std::string lookInUserDirs(const std::string& home, const std::string& command) {
  for (const auto& d : UserBinDirs(home)) {
    std::string p = d + "/" + command;
    if (isExecutableFile(p)) return p;
  }
  return "";
}

std::string findBinary(const std::string& home, const agents::Spec& spec) {
  if (spec.ID == "keppo-mini") {
    auto self = platform::SelfExePath();
    return self.ok() ? *self : "";
  }
  if (spec.ID == "keppo-medium") {
    std::string pi = piJUV();
    if (!pi.empty() && isExecutableFile(pi)) return pi;
  }
  for (const auto& cmd : spec.Commands) {
    for (const auto& c : ungVien(home, cmd)) {
      if (spec.ID == "keppo-medium" && laPiNpmCaHaiPhia(c)) continue;
      if (agents::LaLauncherIDEAntigravity(c)) continue;
      if (ChayDuoc(home, spec.ID, c)) return c;
    }
  }
  for (const auto& p : spec.ExtraPaths) {
    std::string full = expandHome(home, p);
    if (!full.empty() && isExecutableFile(full)) return full;
  }
  return "";
}

void globInto(const std::string& pattern, std::vector<std::string>& out) {
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
}

}  // namespace

nlohmann::ordered_json Result::ToJSON() const {
  nlohmann::ordered_json j{{"id", ID}, {"name", Name}, {"installed", Installed}};
  if (!Path.empty()) j["path"] = Path;
  if (!Version.empty()) j["version"] = Version;
  j["login"] = Login;
  return j;
}

std::vector<std::string> UserBinDirs(const std::string& home) {
  std::vector<std::string> dirs;
  if (!home.empty()) {
    for (const char* sub :
         {".local/bin", "bin", ".cargo/bin", ".opencode/bin", ".npm-global/bin", "go/bin", ".volta/bin"}) {
      dirs.push_back(home + "/" + sub);
    }
    globInto(home + "/.nvm/versions/node/*/bin", dirs);
    globInto(home + "/.local/share/fnm/node-versions/*/installation/bin", dirs);
    globInto(home + "/.fnm/node-versions/*/installation/bin", dirs);
  }
  // The host's private npm prefix and Node.js runtime keep their programs in bin/.
  if (auto base = platform::UserConfigDir(); base.ok() && !base->empty()) {
    dirs.push_back(base.value() + "/juv/npm-global/bin");
    dirs.push_back(base.value() + "/juv/node/bin");
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& d : dirs) {
    if (d.empty() || !seen.insert(d).second) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> ungVien(const std::string& home, const std::string& command) {
  std::vector<std::string> out;
  if (command.find('/') != std::string::npos || command.find('\\') != std::string::npos) {
    if (auto p = execx::TimLenh(command); p.ok()) out.push_back(*p);
    return out;
  }
  std::vector<std::string> dirs;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    dirs.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto& d : UserBinDirs(home)) dirs.push_back(std::move(d));
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    auto p = execx::TimLenh(d + "/" + command);
    if (p.ok() && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  }
  return out;
}

std::string LookCmd(const std::string& home, const std::string& command) {
  if (command.empty()) return "";
  if (auto p = execx::TimLenh(command); p.ok()) return *p;
  return lookInUserDirs(home, command);
}

bool ChayDuoc(const std::string& home, const std::string& id, const std::string& path) {
  if (path.empty()) return false;
  if (laBinaryNay(path)) return true;
  return !demDo(home, id, path).broken;
}

void XoaDemDo() {
  std::lock_guard lock(demMu);
  demCache.clear();
}

VersionRun runVersion(const std::string& path, const std::string& flag) {
  auto start = std::chrono::steady_clock::now();
  execx::KetQua kq = execx::Chay(kVersionLimit, false, "", path, {flag});
  if (!kq.status.ok()) {
    VersionRun r;
    if (std::chrono::steady_clock::now() - start >= kVersionLimit) {
      r.fail = VersionRun::TimedOut;
    } else if (kq.status.error().is(execx::KindBiTuChoi)) {
      r.fail = VersionRun::Refused;
    } else {
      r.fail = VersionRun::Other;
    }
    return r;
  }
  std::string line = kq.out.substr(0, kq.out.find_first_of("\r\n"));
  line = TrimSpace(line);
  if (line.size() > kVersionMax) line.resize(kVersionMax);
  return VersionRun{line, VersionRun::None};
}

std::string checkLogin(const std::string& home, const agents::Spec& spec) {
  if (spec.LoginGlobs.empty()) return "unknown";
  // Without a home folder nothing can be below it.
  if (home.empty()) return "logged_out";
  for (const auto& g : spec.LoginGlobs) {
    std::vector<std::string> hits;
    globInto(home + "/" + g, hits);
    if (!hits.empty()) return "logged_in";
  }
  return "logged_out";
}

std::string expandHome(const std::string& home, const std::string& p) {
  if (p.rfind("~/", 0) == 0) {
    if (home.empty()) return "";
    return home + "/" + p.substr(2);
  }
  return p;
}

bool laPiNpm(const std::string& p) {
  std::string s = p;
  std::replace(s.begin(), s.end(), '\\', '/');
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string last = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
  return last == "pi.cmd" || last == "pi.ps1" || s.find("/npm/") != std::string::npos ||
         s.find("/node_modules/") != std::string::npos;
}

Result detectOne(const std::string& home, const agents::Spec& spec) {
  Result r;
  r.ID = spec.ID;
  r.Name = spec.Name;
  std::string path = findBinary(home, spec);
  if (path.empty()) return r;
  r.Installed = true;
  r.Path = path;
  r.Version = versionCuaPath(home, path, spec);
  r.Login = checkLogin(home, spec);
  return r;
}

Result DetectSpec(const agents::Spec& spec) { return detectOne(homeDir(), spec); }

std::vector<Result> DetectAll() {
  const auto& reg = agents::Registry();
  std::vector<Result> out(reg.size());
  std::string home = homeDir();
  std::vector<std::thread> tasks;
  tasks.reserve(reg.size());
  for (size_t i = 0; i < reg.size(); ++i) {
    out[i].ID = reg[i].ID;
    out[i].Name = reg[i].Name;
    tasks.emplace_back(
        [&, i] { safego::Run("agentscan/detect/" + reg[i].ID, [&] { out[i] = detectOne(home, reg[i]); }); });
  }
  for (auto& t : tasks) t.join();
  return out;
}

}  // namespace juv::agentscan
