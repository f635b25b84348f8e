#include "internal/fsx/fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace juv::fsx {

namespace {

Error SysErr(const char* op, const std::string& path, int e) {
  return Err(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

constexpr std::string_view kTempMark = ".juv-tmp.";

// The writer's process id in a temporary's name ("x.juv-tmp.<pid>-<hex>"); 0
// for any other name.
int TempWriter(std::string_view name) {
  size_t at = name.rfind(kTempMark);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + kTempMark.size());
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() != dash + 17) return 0;
  int pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : rest.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return pid;
}

// Unique per call so that concurrent writers of one path never share a temporary.
std::string TempSibling(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  uint64_t r = 0;
  if (!platform::RandomBytes(&r, sizeof r)) r = counter.fetch_add(1);
  return fmt::format("{}.juv-tmp.{}-{:016x}", path, getpid(), r);
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

template <class J>
Status WriteJSON(const std::string& path, const J& v, unsigned mode) {
  std::string text;
  try {
    text = v.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  return GhiChac(path, text, mode);
}

}  // namespace

Result<std::string> DocFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return SysErr("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

bool CoFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

Status ghiQuaTam(const std::string& path, std::string_view data, unsigned mode, bool flush) {
  std::string tmp = TempSibling(path);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SysErr("open", tmp, errno);

  Status st = WriteAll(fd, data, tmp);
  // Flushed before the rename so that a crash never leaves an empty file under the real name.
  if (flush && st.ok() && fsync(fd) != 0) st = SysErr("sync", tmp, errno);
  if (close(fd) != 0 && st.ok()) st = SysErr("close", tmp, errno);
  if (!st.ok()) {
    unlink(tmp.c_str());
    return st;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Err(fmt::format("rename {} {}: {}", tmp, path, std::strerror(e)));
  }
  if (!flush) return Status::Ok();
  // Best effort: makes the rename itself survive a power cut.
  int dir = open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Status::Ok();
}

}  // namespace

Status GhiChac(const std::string& path, std::string_view data, unsigned mode) {
  return ghiQuaTam(path, data, mode, true);
}

Status GhiNhe(const std::string& path, std::string_view data, unsigned mode) {
  return ghiQuaTam(path, data, mode, false);
}

Status GhiQuaBanDoi(const std::string& path, const std::string& spare, std::string_view data, unsigned mode) {
  bool moi = false;
  int fd = open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    moi = true;
  }
  if (fd < 0) return GhiNhe(path, data, mode);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return GhiNhe(path, data, mode);
  }
  Status w = Status::Ok();
  if ((st.st_mode & 07777) != mode && fchmod(fd, static_cast<mode_t>(mode)) != 0) w = SysErr("chmod", spare, errno);
  if (w.ok()) w = WriteAll(fd, data, spare);
  if (w.ok() && ftruncate(fd, static_cast<off_t>(data.size())) != 0) w = SysErr("truncate", spare, errno);
  // A swap, unlike a rename over the file, does not make the filesystem write
  // the new blocks first: a new spare is flushed once, later writes reuse them.
  if (w.ok() && moi && fsync(fd) != 0) w = SysErr("sync", spare, errno);
  if (close(fd) != 0 && w.ok()) w = SysErr("close", spare, errno);
  if (!w.ok()) return w;
  // Only a regular file swaps: a folder or a link under path is not moved aside.
  struct stat cur {};
  if (lstat(path.c_str(), &cur) == 0 && !S_ISREG(cur.st_mode)) {
    unlink(spare.c_str());
    return GhiNhe(path, data, mode);
  }
  if (renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return Status::Ok();
  const int e = errno;
  // The first write: nothing to swap with yet.
  if (e == ENOENT && rename(spare.c_str(), path.c_str()) == 0) return Status::Ok();
  unlink(spare.c_str());
  return GhiNhe(path, data, mode);
}

int DonTepTam(const std::string& dir, int depth) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> below;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) below.push_back(p);
      continue;
    }
    int pid = TempWriter(n);
    // A live writer may be between its write and its rename.
    if (pid <= 0 || !S_ISREG(st.st_mode) || platform::ProcessAlive(pid)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  for (const auto& b : below) removed += DonTepTam(b, depth - 1);
  return removed;
}

Status GhiJSONChac(const std::string& path, const nlohmann::ordered_json& v, unsigned mode) {
  return WriteJSON(path, v, mode);
}

Status GhiJSONChac(const std::string& path, const nlohmann::json& v, unsigned mode) { return WriteJSON(path, v, mode); }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);  // a relative path may climb; a rooted one stops at "/"
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "" : Clean(joined);
}

Result<std::string> GhepAnToan(const std::string& folder, const std::string& name) {
  // Archive entries and request names may use either separator.
  std::string rel = name;
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  const std::string base = Clean(folder);
  std::string joined = Join({folder, rel});
  if (joined.empty()) joined = base;
  if (joined == base) return base;
  bool inside;
  if (base == ".") {
    // Everything relative is under the current folder except what climbs.
    inside = joined[0] != '/' && joined != ".." && joined.compare(0, 3, "../") != 0;
  } else if (base == "/") {
    inside = true;
  } else {
    // A clean relative path has ".." only at its front: a folder made of
    // ".." segments is a prefix of the paths above it too.
    inside = joined.size() > base.size() && joined.compare(0, base.size(), base) == 0 && joined[base.size()] == '/';
    std::string_view rest = std::string_view(joined).substr(inside ? base.size() + 1 : 0);
    inside = inside && rest != ".." && rest.substr(0, 3) != "../";
  }
  if (!inside) return Err("đường dẫn thoát ra ngoài thư mục đích: " + name);
  return joined;
}

}  // namespace juv::fsx
