#include "internal/vetkhoidong/vetkhoidong.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "internal/bodau/utf8.h"
#include "internal/config/config.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"

namespace juv::vetkhoidong {

namespace {

constexpr size_t kDongToiDa = 300;   // characters of one line
constexpr size_t kGiaTriToiDa = 80;  // characters of one value
constexpr size_t kChuoiBiMat = 24;   // token characters in a row that look like a key
constexpr const char* kBiMat[] = {"sk-", "bearer ", "key=", "token=", "secret", "password", "authorization"};
constexpr const char* kLenhThan[] = {"api", "chat", "inject"};

std::mutex mu;

std::string thuong(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// First n-1 characters and "…" when s has more than n characters.
std::string catKyTu(const std::string& s, size_t n) {
  if (bodau::DemKyTu(s) <= n) return s;
  return std::string(bodau::DauKyTu(s, n - 1)) + "…";
}

bool laKyTuKhoa(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; }

std::string thoiGian(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return s + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

void ghiDong(const std::string& line) {
  try {
    auto path = duongTep();
    if (!path.ok()) return;
    std::lock_guard<std::mutex> lk(mu);
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: other processes append to the same file.
    std::string data = line + "\n";
    ssize_t n = ::write(fd, data.data(), data.size());
    (void)n;
    ::close(fd);
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kNguongCat) catQuayVong(*path);
  } catch (...) {
  }
}

Result<std::string> duongMacDinh() {
  auto dir = config::Dir();
  if (!dir.ok()) return dir.error();
  return (std::filesystem::path(*dir) / kTenTep).string();
}

}  // namespace

std::function<Result<std::string>()> duongTep = duongMacDinh;

std::string cheMot(const std::string& value) {
  std::string v = value;
  for (char& c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  std::string lower = thuong(v);
  for (const char* w : kBiMat) {
    if (lower.find(w) != std::string::npos) return "***";
  }
  size_t run = 0;
  for (char c : v) {
    run = laKyTuKhoa(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= kChuoiBiMat) return "***";
  }
  return catKyTu(v, kGiaTriToiDa);
}

std::string CheArgs(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  size_t keep = args.size();
  std::string suffix;
  std::string first = thuong(args[0]);
  bool body = false;
  for (const char* w : kLenhThan) body = body || first == w;
  if (body && args.size() > 2) {
    keep = 2;
    size_t bytes = 0;
    for (size_t i = 2; i < args.size(); ++i) bytes += args[i].size();
    suffix = fmt::format(" <{} byte>", bytes);
  }
  std::string out;
  for (size_t i = 0; i < keep; ++i) {
    if (i) out += ' ';
    out += cheMot(args[i]);
  }
  return out + suffix;
}

std::string DungDong(std::time_t t, int pid, int ppid, const std::string& mode, const std::vector<std::string>& args) {
  return catKyTu(fmt::format("{} pid={} ppid={} mode={} args={}", thoiGian(t), pid, ppid, mode, CheArgs(args)),
                 kDongToiDa);
}

std::string DungDongExec(std::time_t t, int pid, const std::string& ten, const std::string& dir,
                         const std::vector<std::string>& args, const std::string& err) {
  return catKyTu(fmt::format("{} pid={} exec-loi ten={} dir={} args={} err={}", thoiGian(t), pid, cheMot(ten),
                             cheMot(dir), CheArgs(args), cheMot(err)),
                 kDongToiDa);
}

void Ghi(const std::string& mode, const std::vector<std::string>& args) {
  try {
    ghiDong(DungDong(std::time(nullptr), ::getpid(), ::getppid(), mode, args));
  } catch (...) {
  }
}

void GhiExec(const std::string& ten, const std::string& dir, const std::vector<std::string>& args,
             const std::string& err) {
  try {
    ghiDong(DungDongExec(std::time(nullptr), ::getpid(), ten, dir, args, err));
  } catch (...) {
  }
}

void CaiHookExec() { execx::DatGhiLoi(&GhiExec); }

void catQuayVong(const std::string& path) {
  auto data = fsx::DocFile(path);
  if (!data.ok()) return;
  std::string_view s = *data;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // Walk back over the newest kGiuDong lines.
  size_t start = 0;
  size_t pos = s.size();
  for (size_t lines = 0; lines < kGiuDong; ++lines) {
    size_t nl = pos == 0 ? std::string_view::npos : s.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) {
      start = 0;
      break;
    }
    start = nl + 1;
    pos = nl;
  }
  std::string kept(s.substr(start));
  kept += '\n';
  (void)fsx::GhiChac(path, kept, 0600);
}

}  // namespace juv::vetkhoidong
