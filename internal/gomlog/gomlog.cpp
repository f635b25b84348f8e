#include "internal/gomlog/gomlog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "internal/config/config.h"

namespace juv::gomlog {

namespace {

std::mutex g_hookMu;
std::function<bool()> g_bat;

std::mutex g_mu;                     // guards everything below
std::optional<std::string> g_duong;  // nullopt: the default path
int g_fd = -1;
long g_n = 0;

std::string Duong() {
  if (g_duong) return *g_duong;
  auto dir = config::Dir();
  if (!dir) return "";
  return *dir + "/logs/rodivaz-co.log";
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool MoLocked() {
  std::string p = Duong();
  if (p.empty()) return false;
  mkdir(Folder(p).c_str(), 0700);
  int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  g_n = fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : 0;
  g_fd = fd;
  return true;
}

void XoayLocked() {
  std::string p = Duong();
  close(g_fd);
  g_fd = -1;
  std::rename((p + ".1").c_str(), (p + ".2").c_str());
  std::rename(p.c_str(), (p + ".1").c_str());
  MoLocked();
}

std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

void DatBat(std::function<bool()> bat) {
  std::lock_guard lk(g_hookMu);
  g_bat = std::move(bat);
}

void DatDuong(std::string path) {
  std::lock_guard lk(g_mu);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_n = 0;
  g_duong = std::move(path);
}

void Dong(std::string_view msg) {
  std::function<bool()> bat;
  {
    std::lock_guard lk(g_hookMu);
    bat = g_bat;
  }
  if (!bat || !bat()) return;
  std::string line = Stamp();
  line += ' ';
  line += msg;
  line += '\n';
  std::lock_guard lk(g_mu);
  if (g_fd < 0 && !MoLocked()) return;
  ssize_t w = write(g_fd, line.data(), line.size());
  if (w > 0) g_n += w;
  if (g_n >= kXoay) XoayLocked();
}

void Co(std::string_view conv, std::string_view nguon, int cuCols, int cuRows, int moiCols, int moiRows,
        std::string_view chiTiet) {
  Dong(fmt::format("conv={} nguon={} {}x{}→{}x{} {}", conv, nguon, cuCols, cuRows, moiCols, moiRows, chiTiet));
}

}  // namespace juv::gomlog
