// Installing the proxy program: the install job with its progress, the
// verified download of the pinned release, the configuration template, the
// agents' command shim, its repair at start, and the removal.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "internal/artifactsign/artifactsign.h"
#include "internal/fsx/fsx.h"
#include "internal/httpc/httpc.h"
#include "pkg/cpa/khoa.h"
#include "pkg/cpa/manager.h"

namespace juv::cpa {

namespace {

constexpr size_t kLogKeep = 60;
constexpr std::chrono::seconds kDownloadLimit{900};
constexpr size_t kDownloadCap = 512u << 20;
// The release downloads of the proxy program.
constexpr const char* kReleaseBase = "https://github.com/router-for-me/CLIProxyAPI/releases/download";
// SHA-256 of each pinned release asset; a download without one fails before
// it connects.
struct PinnedDigest {
  const char* asset;
  const char* sha256;
};
constexpr PinnedDigest kPinnedDigests[] = {
    {"", ""},  // no digest is known yet
};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool loopbackBase(const std::string& base) {
  return base.rfind("http://127.0.0.1:", 0) == 0 || base.rfind("http://localhost:", 0) == 0;
}

std::string archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// A folder made with mode; an existing one keeps its own unless always.
Status mkdirMode(const std::string& dir, mode_t mode, bool always = false) {
  std::error_code ec;
  bool made = std::filesystem::create_directories(dir, ec);
  if (ec) return Err("không tạo được " + dir + ": " + ec.message());
  if (made || always) ::chmod(dir.c_str(), mode);
  return Status::Ok();
}

// Writes the stream beside target and renames it over: the old executable
// stays whole until the new one is complete.
Status copyToFile(archive* a, const std::string& target) {
  const std::string tmp = target + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Err("mở " + tmp + ": " + std::strerror(errno));
  char buf[1 << 16];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || ::write(fd, buf, static_cast<size_t>(n)) != n) {
      std::string why = n < 0 ? archive_error_string(a) : std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(why);
    }
  }
  ::fchmod(fd, 0755);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Err("ghi " + tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err("đổi tên " + tmp + ": " + std::strerror(e));
  }
  return Status::Ok();
}

}  // namespace

void InstallJob::start(std::function<Status()> fn, std::function<void(std::function<void()>)> go) {
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    running_ = true;
    done_ = false;
    err_.clear();
    pct_ = 0;
    phase_ = "Chuẩn bị…";
    logs_.clear();
  }
  go([this, fn = std::move(fn)] {
    Status st = fn();
    std::lock_guard lk(mu_);
    running_ = false;
    done_ = true;
    if (!st.ok()) {
      err_ = st.error().msg;
      logs_.push_back("✕ " + err_);
    } else {
      pct_ = 100;
      phase_ = "Xong";
      logs_.push_back("✓ Não đã sẵn sàng");
    }
  });
}

void InstallJob::set(int pct, const std::string& phase) {
  std::lock_guard lk(mu_);
  if (pct >= 0) pct_ = pct;
  if (!phase.empty() && phase != phase_) {
    phase_ = phase;
    logs_.push_back(phase);
    if (logs_.size() > kLogKeep) logs_.erase(logs_.begin(), logs_.end() - kLogKeep);
  }
}

nlohmann::ordered_json InstallJob::snapshot() {
  std::lock_guard lk(mu_);
  return nlohmann::ordered_json{{"phase", phase_}, {"pct", pct_}, {"done", done_}, {"error", err_}, {"logs", logs_}};
}

Result<CPAAsset> resolveCPAAsset() {
  std::string arch = archName();
  std::string assetArch = arch == "amd64" ? "amd64" : arch == "arm64" ? "aarch64" : "";
  if (assetArch.empty()) return Err("kiến trúc " + arch + " chưa có bản CPA dựng sẵn");
  CPAAsset a;
  a.name = std::string("CLIProxyAPI_") + kCPAVersion + "_linux_" + assetArch + ".tar.gz";
  std::string base = kReleaseBase;
  for (const auto& d : kPinnedDigests)
    if (a.name == d.asset) a.sha256 = d.sha256;
  // A test registry on this machine may stand in, with its own digest.
  if (std::string b = envOr("JUV_CPA_RELEASE_BASE"); loopbackBase(b)) {
    base = b;
    a.sha256 = envOr("JUV_CPA_SHA256");
  }
  a.url = base + "/v" + kCPAVersion + "/" + a.name;
  return a;
}

std::string cpaConfigTemplate(int port, const std::string& clientKey) {
  return "# Sinh bởi module JUV \"Keppo Mini\" — não của agent keppo-mini.\n"
         "# Sửa tay thoải mái; module chỉ ghi lại khi thiếu cổng/api-key hoặc khi bấm \"Cài lại\".\n"
         // Loopback only: an empty host lets the proxy listen on every interface.
         "host: \"127.0.0.1\"\n"
         "port: " +
         std::to_string(port) +
         "\n"
         "auth-dir: \"~/.cli-proxy-api\"\n"
         "api-keys:\n"
         "  - \"" +
         clientKey +
         "\"\n"
         "debug: true   # BẬT để CPA ghi \"Use OAuth … auth_file=…\" → chữ ký biết acc nào vừa trả lời\n"
         "request-retry: 3\n"
         "routing:\n"
         "  strategy: \"round-robin\"\n"
         "quota-exceeded:\n"
         "  switch-project: true\n"
         "  switch-preview-model: true\n"
         "  antigravity-credits: true\n";
}

bool configGiuDuoc(const std::string& text, int port, const std::string& clientKey) {
  if (text.find(clientKey) == std::string::npos) return false;
  if (port == kCongMacDinh && text.find("port: 8317") != std::string::npos) return true;
  static const std::regex line(R"((^|\n)[ \t]*port:[ \t]*(\d+)\b)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    if ((*it)[2] == std::to_string(port)) return true;
  return false;
}

Status extractCPA(const std::string& archivePath, const std::string& target) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "không mở được";
    archive_read_free(a);
    return Err(why);
  }
  Status out = Err("không thấy cli-proxy-api trong tar.gz");
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      out = Err(archive_error_string(a) ? archive_error_string(a) : "tar.gz hỏng");
      break;
    }
    // Only the regular entry named for the program, whatever its folder.
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
    if (archive_entry_filetype(e) == AE_IFREG && base == "cli-proxy-api") {
      out = copyToFile(a, target);
      break;
    }
  }
  archive_read_free(a);
  return out;
}

Status downloadVerified(const CPAAsset& asset, const std::string& target, const std::function<void(int)>& progress) {
  // Nothing is fetched that could not be checked.
  if (asset.sha256.empty()) return Err("chưa có mã SHA-256 ghim cho " + asset.name);
  httpc::Request rq;
  rq.url = asset.url;
  rq.timeout = kDownloadLimit;
  rq.maxRedirects = 10;
  rq.cap = kDownloadCap;
  int last = -1;
  if (progress)
    rq.onProgress = [&](uint64_t got, uint64_t total) {
      if (total == 0) return;
      int p = static_cast<int>(std::min<uint64_t>(got, total) * 100 / total);
      if (p != last) progress(last = p);
    };
  auto r = httpc::Perform(rq);
  if (!r.ok()) return Err(r.error().msg);
  if (r->status != 200) return Err("HTTP " + std::to_string(r->status) + " khi tải " + asset.url);
  if (r->truncated) return Err("tệp quá lớn");
  if (artifactsign::Sha256Hex(r->body) != asset.sha256) return Err("mã SHA-256 không khớp với bản ghim");
  return fsx::GhiChac(target, r->body, 0600);
}

Status chepFile(const std::string& from, const std::string& to) {
  auto raw = fsx::DocFile(from);
  if (!raw.ok()) return raw.error();
  const std::string tmp = to + ".new";
  if (auto st = fsx::GhiChac(tmp, *raw, 0755); !st.ok()) return st;
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Err("đổi tên " + tmp + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

Manager::~Manager() { stop(); }

void Manager::stop() {
  bay.dung();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(threadsMu_);
    ts.swap(threads_);
  }
  for (auto& t : ts)
    if (t.joinable()) t.join();
}

nlohmann::ordered_json Manager::installSnapshot() { return job_.snapshot(); }

void Manager::startInstall(bool force) {
  job_.start([this, force] { return runInstall(force); },
             [this](std::function<void()> fn) {
               std::lock_guard lk(threadsMu_);
               threads_.emplace_back(std::move(fn));
             });
}

Status Manager::runInstall(bool force) {
  job_.set(3, "Chuẩn bị thư mục…");
  for (const auto& dir : {stateDir(), sessionDir(), cpaDir()})
    if (auto st = mkdirMode(dir, 0755); !st.ok()) return st;
  // The accounts' OAuth tokens: the owner's alone.
  if (auto st = mkdirMode(cpaAuthDir(), 0700, true); !st.ok()) return st;
  if (auto st = mkdirMode(std::filesystem::path(shimPath()).parent_path().string(), 0755); !st.ok()) return st;

  std::string bin = cpaBin();
  std::string version;
  if (!fsx::CoFile(bin) || force) {
    auto asset = resolveCPAAsset();
    if (!asset.ok()) return asset.error();
    job_.set(8, std::string("Đang tải CPA ") + kCPAVersion + "…");
    const std::string tmp = fsx::Join({cpaDir(), "cpa-download.tmp"});
    std::lock_guard binLk(binMu_);
    auto tienDo = [this](int p) { job_.set(p * 62 / 100 + 8, ""); };
    if (auto st = downloadVerified(*asset, tmp, tienDo); !st.ok()) {
      ::unlink(tmp.c_str());
      return Err("tải CPA lỗi: " + st.error().msg);
    }
    job_.set(70, "Đang giải nén…");
    Status ex = extractCPA(tmp, cpaBinTarget());
    ::unlink(tmp.c_str());
    if (!ex.ok()) return Err("giải nén lỗi: " + ex.error().msg);
    ::chmod(cpaBinTarget().c_str(), 0755);
    job_.set(78, std::string("Đã cài CPA ") + kCPAVersion);
    bin = cpaBinTarget();
    version = kCPAVersion;
  } else {
    job_.set(70, "Đã có CPA sẵn — bỏ qua tải");
    version = cpaVersionOf(bin);
  }

  job_.set(80, "Đang cấu hình proxy…");
  const std::string cfgPath = fsx::Join({std::filesystem::path(bin).parent_path().string(), "config.yaml"});
  if (auto st = ensureCPAConfig(cfgPath, force); !st.ok()) return st;
  // Keys stored before the proxy was here reach it now.
  if (auto st = syncAPIKeysToConfig(); !st.ok()) job_.set(-1, "⚠ không đồng bộ được API key: " + st.error().msg);
  if (applyKeyMode) applyKeyMode();

  job_.set(85, "Đang cài lệnh agent…");
  const std::string harness = harnessPath();
  if (harness.empty() || !fsx::CoFile(harness)) return Err("không xác định được đường dẫn binary module");
  if (auto st = installShim(harness); !st.ok()) return st;
  if (auto st = writeCfg(readCfg(port_), port_); !st.ok()) return st;

  // The log names the account that served each call.
  if (ensureCPADebug()) job_.set(88, "Bật nhật ký chi tiết cho não…");

  job_.set(90, "Đang dựng dịch vụ nền…");
  if (portAlive()) {
    job_.set(94, "Đã có CPA chạy sẵn ở cổng 8317 — dùng luôn");
  } else if (auto st = installService(); !st.ok()) {
    job_.set(94, "Không dựng được dịch vụ (" + st.error().msg + ") — sẽ tự bật khi cần");
  } else {
    job_.set(94, "Dịch vụ đã chạy");
  }
  (void)ensureRunning();

  job_.set(97, "Đang ghi cờ cài đặt…");
  Marker m;
  m.CPABin = bin;
  m.Quvi = harness;
  m.Port = port_;
  m.Bin = shimPath();
  m.Sessions = sessionDir();
  m.APIKey = clientKey();
  m.Model = readCfg(port_).Model;
  m.CPAVersion = version;
  return writeMarker(m);
}

Status Manager::ensureCPAConfig(const std::string& path, bool force) {
  if (!force) {
    if (auto raw = fsx::DocFile(path); raw.ok()) {
      if (configGiuDuoc(*raw, port_, clientKey())) return Status::Ok();
      ::rename(path.c_str(), (path + ".bak").c_str());
    }
  }
  return fsx::GhiChac(path, cpaConfigTemplate(port_, clientKey()), 0600);
}

Status Manager::installShim(const std::string& harness) {
  if (auto st = mkdirMode(std::filesystem::path(shimPath()).parent_path().string(), 0755); !st.ok()) return st;
  return fsx::GhiChac(shimPath(), "#!/bin/sh\nexec " + shQuote(harness) + " \"$@\"\n", 0755);
}

void Manager::healShim() {
  MarkerRead r = readMarker();
  if (!r.ok) return;
  const std::string self = selfExe();
  if (self.empty()) return;
  std::error_code ec;
  auto link = std::filesystem::read_symlink(shimPath(), ec);
  if (ec || link.string() != self) (void)installShim(self);
  if (r.m.Quvi == self && r.m.Bin == shimPath()) return;
  r.m.Quvi = self;
  r.m.Bin = shimPath();
  (void)writeMarker(r.m);
}

Status Manager::uninstallBrain(bool purge) {
  (void)removeService();
  ::unlink(shimPath().c_str());
  if (auto st = removeMarker(); !st.ok()) return st;
  if (purge) {
    std::error_code ec;
    std::filesystem::remove_all(cpaDir(), ec);
    std::filesystem::remove_all(cpaAuthDir(), ec);
  }
  return Status::Ok();
}

}  // namespace juv::cpa
