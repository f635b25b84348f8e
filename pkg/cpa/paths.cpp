#include "pkg/cpa/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/tepdem.h"
#include "platform/platform.h"

namespace juv::cpa {

namespace fs = std::filesystem;

namespace {

std::string underHome(const std::vector<std::string>& parts) {
  std::vector<std::string> all{homeDir()};
  all.insert(all.end(), parts.begin(), parts.end());
  return fsx::Join(all);
}

std::string folderOf(const std::string& p) {
  auto d = fs::path(p).parent_path().string();
  return d.empty() ? "." : d;
}

Status taoThuMucTrangThai() {
  std::error_code ec;
  fs::create_directories(stateDir(), ec);
  if (ec) return Err("tạo " + stateDir() + ": " + ec.message());
  return Status::Ok();
}

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // +0700 -> +07:00; a zero offset stays numeric, as the stamp of a local time.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

}  // namespace

std::string homeDir() { return platform::HomeDir().value_or(""); }

namespace {
// A path under HOME, joined once per HOME value on each thread: every
// gateway call asks for the state folder and its files many times.
template <class F>
std::string theoHome(F lam) {
  struct Nho {
    std::string home, path;
    bool co = false;
  };
  thread_local Nho nho;
  std::string h = homeDir();
  if (!nho.co || nho.home != h) {
    nho.path = lam(h);
    nho.home = std::move(h);
    nho.co = true;
  }
  return nho.path;
}
}  // namespace

std::string configDir() {
  return theoHome([](const std::string& h) { return h.empty() ? std::string() : fsx::Join({h, ".config", "juv"}); });
}

std::string stateDir() {
  return theoHome([](const std::string& h) {
    return fsx::Join({h.empty() ? std::string() : fsx::Join({h, ".config", "juv"}), "keppo-mini"});
  });
}
std::string markerPath() { return fsx::Join({stateDir(), "installed.json"}); }
std::string configPath() { return fsx::Join({stateDir(), "config.json"}); }
std::string envPath() { return fsx::Join({stateDir(), "env"}); }
std::string sessionDir() { return fsx::Join({stateDir(), "sessions"}); }
std::string cpaLogPath() { return fsx::Join({stateDir(), "cpa.log"}); }
std::string cpaDir() { return underHome({".cliproxyapi"}); }
std::string cpaBinTarget() { return fsx::Join({cpaDir(), "cli-proxy-api"}); }
std::string cpaConfigTarget() { return fsx::Join({cpaDir(), "config.yaml"}); }
std::string cpaAuthDir() {
  return theoHome([](const std::string& h) { return fsx::Join({h, ".cli-proxy-api"}); });
}
std::string shimPath() { return underHome({".local", "bin", "keppo-mini"}); }

std::string cpaBin() {
  MarkerRead r = readMarker();
  if (r.ok && !r.m.CPABin.empty() && fsx::CoFile(r.m.CPABin)) return r.m.CPABin;
  return cpaBinTarget();
}

std::string cpaConfig() {
  std::string bin = cpaBin();
  if (bin != cpaBinTarget()) {
    std::string beside = fsx::Join({folderOf(bin), "config.yaml"});
    if (fsx::CoFile(beside)) return beside;
  }
  return cpaConfigTarget();
}

std::string selfExe() {
  auto p = platform::SelfExePath();
  if (!p.ok()) return "";
  std::error_code ec;
  auto c = fs::canonical(*p, ec);
  return ec ? *p : c.string();
}

std::string harnessPath() {
  const char* v = std::getenv("JUV_KEPPO_QUVI");
  if (v && *v && fsx::CoFile(v)) return v;
  return selfExe();
}

MarkerRead readMarker() {
  MarkerRead out;
  auto raw = fsx::DocFile(markerPath());
  if (!raw.ok()) return out;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Marker& m = out.m;
  m.CPABin = text("cpa_bin");
  m.Quvi = text("quvi");
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) m.Port = it->get<int>();
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) m.OK = it->get<bool>();
  m.Bin = text("bin");
  m.Sessions = text("sessions");
  m.APIKey = text("api_key");
  m.Model = text("model");
  m.CPAVersion = text("cpa_version");
  m.At = text("installed_at");
  out.ok = m.OK;
  return out;
}

Status writeMarker(Marker m) {
  m.OK = true;
  m.At = nowRFC3339();
  if (auto st = taoThuMucTrangThai(); !st.ok()) return st;
  nlohmann::ordered_json j{{"cpa_bin", m.CPABin}, {"quvi", m.Quvi}, {"port", m.Port}, {"ok", true}};
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("bin", m.Bin);
  opt("sessions", m.Sessions);
  opt("api_key", m.APIKey);
  opt("model", m.Model);
  opt("cpa_version", m.CPAVersion);
  opt("installed_at", m.At);
  return fsx::GhiJSONChac(markerPath(), j, 0600);
}

Status removeMarker() {
  if (::unlink(markerPath().c_str()) != 0 && errno != ENOENT)
    return Err("xoá " + markerPath() + ": " + std::strerror(errno));
  return Status::Ok();
}

bool daCai() { return readMarker().ok; }

CfgKhoa readCfgKhoa() {
  // Read on every gateway call (the proxy's client key, its model): kept
  // parsed while the file is unchanged, and a missing file costs one stat.
  static TepDem dem;
  const auto j = dem.doc(configPath());
  CfgKhoa c{kModelMacDinh, kClientKeyMacDinh};
  if (auto it = j->find("model"); it != j->end() && it->is_string() && !it->get<std::string>().empty())
    c.Model = it->get<std::string>();
  if (auto it = j->find("api_key"); it != j->end() && it->is_string() && !it->get<std::string>().empty())
    c.APIKey = it->get<std::string>();
  return c;
}

LocalCfg readCfg(int port) {
  CfgKhoa k = readCfgKhoa();
  return {k.Model, port, k.APIKey, folderOf(cpaBin()), cpaAuthDir(), sessionDir()};
}

Status writeCfg(LocalCfg c, int port) {
  LocalCfg base = readCfg(port);
  if (c.Model.empty()) c.Model = kModelMacDinh;
  c.Port = base.Port;
  c.CPADir = base.CPADir;
  c.AuthDr = base.AuthDr;
  c.Sess = base.Sess;
  if (c.APIKey.empty()) c.APIKey = base.APIKey;
  if (auto st = taoThuMucTrangThai(); !st.ok()) return st;
  nlohmann::ordered_json j{{"model", c.Model},    {"port", c.Port},       {"api_key", c.APIKey},
                           {"cpa_dir", c.CPADir}, {"auth_dir", c.AuthDr}, {"session_dir", c.Sess}};
  if (auto st = fsx::GhiJSONChac(configPath(), j, 0600); !st.ok()) return st;
  std::string env = "QUVI_MODEL=" + c.Model + "\n" + "QUVI_OMNI_PORT=" + std::to_string(c.Port) + "\n" +
                    "OMNIROUTE_KEY=" + c.APIKey + "\n" + "QUVI_CPA_DIR=" + c.CPADir + "\n" +
                    "QUVI_SESSION_DIR=" + c.Sess + "\n";
  return fsx::GhiChac(envPath(), env, 0600);
}

int congTuMoiTruong(const char* value) {
  if (!value || !*value) return kCongMacDinh;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(value, &end, 10);
  if (errno != 0 || !end || *end != '\0' || v < 1025 || v > 65535) return kCongMacDinh;
  return static_cast<int>(v);
}

}  // namespace juv::cpa
