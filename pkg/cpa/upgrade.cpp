// Bringing an older proxy executable up to the pinned release at start:
// backup, swap, restart, and a rollback with a day's pause when the new one
// stays silent. Failures only reach the proxy log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "internal/fsx/fsx.h"
#include "internal/httpc/httpc.h"
#include "pkg/cpa/manager.h"

namespace juv::cpa {

namespace {

constexpr std::chrono::seconds kModelsWait{30};
constexpr std::chrono::hours kRetryPause{24};

std::optional<std::array<long, 3>> baSo(std::string v) {
  size_t a = v.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::nullopt;
  v = v.substr(a, v.find_last_not_of(" \t\r\n") - a + 1);
  if (!v.empty() && v[0] == 'v') v = v.substr(1);
  std::array<long, 3> out{};
  size_t part = 0, start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string p = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (p.empty() || part >= 3 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    out[part++] = std::stol(p);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::optional<std::chrono::system_clock::time_point> docRFC3339(const std::string& text) {
  std::tm tm{};
  int off = 0;
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string rest = end;
  if (rest == "Z") {
    off = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d", &h, &m) != 2) return std::nullopt;
    off = (h * 60 + m) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::time_t utc = timegm(&tm) - off;
  return std::chrono::system_clock::from_time_t(utc);
}

}  // namespace

int soSanhBan(const std::string& a, const std::string& b) {
  auto x = baSo(a), y = baSo(b);
  if (!x || !y) return 0;
  for (int i = 0; i < 3; ++i)
    if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? -1 : 1;
  return 0;
}

void Manager::ghiLogCPA(const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(stateDir(), ec);
  int fd = ::open(cpaLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = rfc3339(bayGio()) + " [JUV] " + text + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

bool Manager::choModelsLen() {
  auto deadline = std::chrono::steady_clock::now() + kModelsWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (apiAlive()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

void Manager::nangBinaryCPA() {
  bool was = false;
  if (!dangNangCPA_.compare_exchange_strong(was, true)) return;
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{dangNangCPA_};
  const std::string bin = cpaBin();
  if (!fsx::CoFile(bin)) return;
  if (auto st = nangBinary(bin, cpaVersionOf(bin)); !st.ok()) ghiLogCPA("nâng CPA: " + st.error().msg);
}

Status Manager::nangBinary(const std::string& bin, const std::string& current) {
  if (soSanhBan(current, kCPAVersion) >= 0 || !baSo(current)) return Status::Ok();
  const std::string retry = fsx::Join({stateDir(), "nang-cpa-lui"});
  if (auto raw = fsx::DocFile(retry); raw.ok()) {
    std::string t = *raw;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
    auto at = docRFC3339(t);
    if (!at || bayGio() - *at < kRetryPause) return Status::Ok();
  }
  auto asset = resolveCPAAsset();
  if (!asset.ok()) return asset.error();
  std::lock_guard binLk(binMu_);
  const std::string tmp = fsx::Join({std::filesystem::path(bin).parent_path().string(), "cpa-download.tmp"});
  struct Drop {
    std::string p;
    ~Drop() { ::unlink(p.c_str()); }
  } drop{tmp};
  const std::string v = kCPAVersion;
  if (auto st = downloadVerified(*asset, tmp); !st.ok())
    return Err("tải CPA " + v + " lỗi (giữ bản " + current + "): " + st.error().msg);
  const std::string backup = bin + ".truoc-nang";
  if (auto st = chepFile(bin, backup); !st.ok()) return Err("không chép được bản lùi: " + st.error().msg);
  if (auto st = extractCPA(tmp, bin); !st.ok())
    return Err("giải nén CPA " + v + " lỗi (giữ bản " + current + "): " + st.error().msg);
  ::chmod(bin.c_str(), 0755);
  restart();
  if (!choModels()) {
    if (auto st = chepFile(backup, bin); !st.ok())
      return Err("CPA " + v + " không lên và KHÔNG khôi phục được bản cũ: " + st.error().msg);
    ::chmod(bin.c_str(), 0755);
    restart();
    std::error_code ec;
    std::filesystem::create_directories(stateDir(), ec);
    (void)fsx::GhiChac(retry, rfc3339(bayGio()), 0644);
    return Err("CPA " + v + " không trả /v1/models 200 trong 30s — đã khôi phục bản " + current +
               ", 24 giờ nữa mới thử lại");
  }
  ::unlink(retry.c_str());
  MarkerRead m = readMarker();
  if (m.ok) {
    m.m.CPAVersion = v;
    (void)writeMarker(m.m);
  }
  return Status::Ok();
}

}  // namespace juv::cpa
