#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/installkit/agentcli.h"
#include "internal/installkit/ghim_noi.h"
#include "internal/installkit/node.h"
#include "internal/updater/version.h"
#include "platform/platform.h"

namespace juv::installkit {

namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kVerProbe{8};
constexpr const char* kVerFile = ".juv-opencode-version.json";

struct VerEntry {
  std::string path;
  int64_t size = 0, mtimeNs = 0;
  std::string version;
};

std::mutex verMu;  // opencodeVerMu
std::optional<VerEntry> verRAM;

const std::regex& reVer() {
  static const std::regex re(R"(\d+\.\d+\.\d+)");
  return re;
}

std::string verDau(std::string_view s) {
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(s.begin(), s.end(), m, reVer())) return m.str();
  return "";
}

bool xemTep(const std::string& p, int64_t& size, int64_t& mtimeNs) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  size = st.st_size;
  mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

bool khop(const VerEntry& e, const std::string& path, int64_t size, int64_t mt) {
  return e.path == path && e.size == size && e.mtimeNs == mt && !e.version.empty();
}

std::string verFilePath() { return OpencodeBinDir() + "/" + kVerFile; }

std::optional<VerEntry> docVerFile() {
  std::ifstream in(verFilePath(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  VerEntry e;
  try {
    e.path = j.value("path", "");
    e.size = j.value("size", int64_t{0});
    e.mtimeNs = j.value("mtime_ns", int64_t{0});
    e.version = j.value("version", "");
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return e;
}

void ghiVerFile(const VerEntry& e) {
  const std::string dir = OpencodeBinDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  nlohmann::ordered_json j{{"path", e.path}, {"size", e.size}, {"mtime_ns", e.mtimeNs}, {"version", e.version}};
  const std::string target = verFilePath(), tmp = target + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << j.dump();
    if (!out) return;
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

Result<std::string> verExecMacDinh(const std::string& path) {
  execx::ChayOpts o;
  o.limit = kVerProbe;
  o.combine = false;  // a warning on standard error is not the version
  auto r = execx::ChayVoi(path, {"--version"}, o);
  if (!r.status.ok()) return r.status.error();
  return r.out;
}

// The names of running programs: each process's command name and the last
// element of its program path, one per line.
Result<std::string> dsTienTrinh() {
  DIR* d = ::opendir("/proc");
  if (!d) return Err(fmt::format("/proc: {}", std::strerror(errno)));
  std::string out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    if (std::atoi(n) == self) continue;
    const std::string base = std::string("/proc/") + n;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) out += name + "\n";
    std::ifstream cmd(base + "/cmdline", std::ios::binary);
    std::string argv0;
    if (cmd && std::getline(cmd, argv0, '\0') && !argv0.empty()) out += argv0 + "\n";
  }
  ::closedir(d);
  return out;
}

}  // namespace

Error ErrOpencodeBusy() { return Err(KindOpencodeBusy, "opencode đang chạy — hoãn đổi bản tới lần khởi động kế"); }
Error ErrDBDangGiu() { return Err(KindDBDangGiu, "còn tiến trình OpenCode đang chạy"); }

std::function<bool(const std::string&)> OpencodeBusyFn = [](const std::string&) { return CoTienTrinhOpencode(); };
std::function<Result<std::string>(const std::string&)> opencodeVerExecFn = verExecMacDinh;

void quenCacheVersionOpencode() {
  std::lock_guard<std::mutex> l(verMu);
  verRAM.reset();
}

std::string OpencodeBinDir() {
  const char* v = std::getenv("JUV_OPENCODE_DIR");
  if (v && *v) return v;
  return juvDir() + "/bin";
}

std::string OpencodeBinPath() { return OpencodeBinDir() + "/opencode"; }

std::pair<std::string, bool> OpencodeVersionCached(const std::string& path) {
  int64_t size = 0, mt = 0;
  if (!xemTep(path, size, mt)) return {"", false};
  std::lock_guard<std::mutex> l(verMu);
  if (verRAM && khop(*verRAM, path, size, mt)) return {verRAM->version, true};
  if (auto e = docVerFile(); e && khop(*e, path, size, mt)) {
    verRAM = *e;
    return {e->version, true};
  }
  return {"", false};
}

Result<std::string> OpencodeVersionOf(const std::string& path) {
  if (auto [v, ok] = OpencodeVersionCached(path); ok) return v;
  auto out = opencodeVerExecFn(path);
  if (!out.ok()) return out.error();
  std::string version = verDau(*out);
  int64_t size = 0, mt = 0;
  if (!xemTep(path, size, mt)) return Err(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (version.empty()) return std::string();
  VerEntry e{path, size, mt, version};
  {
    std::lock_guard<std::mutex> l(verMu);
    verRAM = e;
  }
  ghiVerFile(e);
  return version;
}

std::pair<std::string, bool> OpencodeReady() {
  const std::string p = OpencodeBinPath();
  if (!fsx::CoFile(p)) return {p, false};
  return {p, OpencodeVersionOf(p).ok()};
}

std::pair<std::string, bool> OpencodeReadyPinned() {
  const std::string p = OpencodeBinPath();
  auto v = OpencodeVersionOf(p);
  return {p, v.ok() && !v->empty() && SoSanhVersion(*v, kOpencodeGhim) >= 0};
}

bool SoKhopVersion(std::string_view a, std::string_view b) {
  auto bo = [](std::string_view s) {
    std::string t = TrimSpace(s);
    if (!t.empty() && t[0] == 'v') t.erase(0, 1);
    return t;
  };
  return bo(a) == bo(b);
}

Semver3 bocSemver(std::string_view s) {
  // The version order the whole host uses, over the first x.y.z of the text.
  auto n = updater::ParseSemver(verDau(s));
  Semver3 v;
  if (n.size() > 0) v.a = n[0];
  if (n.size() > 1) v.b = n[1];
  if (n.size() > 2) v.c = n[2];
  return v;
}

int SoSanhVersion(std::string_view a, std::string_view b) {
  const Semver3 x = bocSemver(a), y = bocSemver(b);
  for (auto [p, q] : {std::pair{x.a, y.a}, std::pair{x.b, y.b}, std::pair{x.c, y.c}})
    if (p != q) return p < q ? -1 : 1;
  return 0;
}

CaiKQ caiOpencodeKQ(const Progress& progress, bool force) {
  const Progress& prog = progress ? progress : Progress(noop);
  std::lock_guard<std::mutex> l(muCai());
  if (!force) {
    if (auto [p, ok] = OpencodeReady(); ok) {
      prog(100, "opencode đã có sẵn");
      return {p, Status::Ok()};
    }
  }
  const std::string pin = ghimSHA(kOpencodeArchive);
  if (pin.empty()) return {"", Err(fmt::format("không có SHA ghim cho {}", kOpencodeArchive))};
  const std::string dir = OpencodeBinDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return {"", Err(fmt::format("tạo thư mục {} lỗi: {}", dir, ec.message()))};
  ::chmod(dir.c_str(), 0755);
  prog(3, "Đang tải opencode…");
  auto tmp = taiGhimVaoTep(fmt::format("/anomalyco/opencode/releases/download/{}/{}", kOpencodeGhim, kOpencodeArchive),
                           kOpencodeArchive, pin, "opencode-dl-", ".tar.gz", prog, "tải {} lỗi: {}");
  if (!tmp.ok()) return {"", tmp.error()};
  XoaKhiRa xoaTep{*tmp};
  const std::string bin = OpencodeBinPath();
  if (fsx::CoFile(bin) && OpencodeBusyFn && OpencodeBusyFn(bin)) return {bin, ErrOpencodeBusy()};
  prog(85, "Đang giải nén…");
  std::string stage = dir + "/.opencode-new-XXXXXX";
  if (!::mkdtemp(stage.data())) return {"", Err(fmt::format("giải nén opencode lỗi: {}", std::strerror(errno)))};
  XoaKhiRa xoaThuMuc{stage, true};
  if (auto st = extractTarGzFlat(*tmp, stage); !st.ok()) return {"", Err("giải nén opencode lỗi: " + st.error().msg)};
  const std::string moi = stage + "/opencode";
  struct stat st {};
  if (::lstat(moi.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {"", Err(fmt::format("giải nén xong nhưng không thấy binary trong {}", stage))};
  ::chmod(moi.c_str(), 0755);
  if (::rename(moi.c_str(), bin.c_str()) != 0)
    return {"", Err(fmt::format("thay binary opencode lỗi: {}", std::strerror(errno)))};
  prog(100, "Cài opencode xong");
  return {bin, Status::Ok()};
}

Result<std::string> caiOpencode(const Progress& progress, bool force) {
  auto k = caiOpencodeKQ(progress, force);
  if (!k.status.ok()) return k.status.error();
  return k.path;
}

std::pair<std::string, Status> CatDBOpencode(const std::string& dataDir, const std::function<bool()>& dangGiu,
                                             std::time_t at) {
  if (dangGiu && dangGiu()) return {"", ErrDBDangGiu()};
  std::tm tm{};
  localtime_r(&at, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, ".bak-%Y%m%d-%H%M%S", &tm);
  const std::string suffix = buf;
  const std::string db = dataDir + "/opencode.db", bak = db + suffix;
  if (::rename(db.c_str(), bak.c_str()) != 0)
    return {"", Err(fmt::format("rename {} {}: {}", db, bak, std::strerror(errno)))};
  for (const char* comp : {"-wal", "-shm"}) {
    const std::string from = db + comp, to = from + suffix;
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
      return {bak, Err(fmt::format("đã cất opencode.db nhưng {}: {}", comp, std::strerror(errno)))};
  }
  return {bak, Status::Ok()};
}

bool coTenOpencode(std::string_view listing) {
  size_t i = 0;
  while (i <= listing.size()) {
    size_t j = listing.find('\n', i);
    if (j == std::string_view::npos) j = listing.size();
    std::string line = TrimSpace(listing.substr(i, j - i));
    i = j + 1;
    if (!line.empty() && line[0] == '"') {
      line = line.substr(0, line.find(','));
      while (!line.empty() && line.front() == '"') line.erase(0, 1);
      while (!line.empty() && line.back() == '"') line.pop_back();
    }
    for (char& c : line)
      if (c == '\\') c = '/';
    std::string name =
        ToLower(line.substr(line.find_last_of('/') == std::string::npos ? 0 : line.find_last_of('/') + 1));
    if (name.rfind("opencode", 0) == 0) return true;
  }
  return false;
}

bool CoTienTrinhOpencode() {
  auto ds = dsTienTrinh();
  // Not knowing counts as running: nothing is replaced under a live program.
  if (!ds.ok()) return true;
  return coTenOpencode(*ds);
}

std::pair<std::string, Status> TaoCacheOpencode(const std::string& home) {
  std::error_code ec;
  const fs::path own = fs::path(home) / ".cache" / "opencode" / "bin";
  fs::create_directories(own, ec);
  if (!ec) {
    for (fs::path p = own; p != fs::path(home) && p.has_parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    return {"", Status::Ok()};
  }
  Error kept = Err(fmt::format("tạo {}: {}", own.string(), ec.message()));
  auto cache = platform::UserCacheDir();
  if (!cache.ok() || cache->empty()) return {"", kept};
  const fs::path root = fs::path(*cache) / "juv" / "opencode-cache";
  fs::create_directories(root / "opencode" / "bin", ec);
  if (ec) return {"", kept};
  return {"XDG_CACHE_HOME=" + root.string(), kept};
}

}  // namespace juv::installkit
