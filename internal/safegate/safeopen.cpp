#include "internal/safegate/safeopen.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace juv::safegate {

namespace {

LoiMo loiHeThong(const std::string& what, const std::string& rel, int code) {
  return LoiMo{fmt::format("{} {}: {}", what, rel, std::strerror(code)), code, std::nullopt};
}

LoiMo loi(std::string msg) { return LoiMo{std::move(msg), 0, std::nullopt}; }

}  // namespace

std::string ThongBaoDocsLa(const ErrDocsLa& e) {
  return fmt::format("`juv_safe/docs` có liên kết lạ: {} ({}) — xoá rồi chạy lại", e.Path, e.Why);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Result<GocKin, LoiMo> GocKin::Mo(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return loiHeThong("mở thư mục gốc", dir, errno);
  return GocKin(Fd(fd));
}

Result<struct stat, LoiMo> GocKin::Lstat(const std::string& rel) const {
  if (rel.empty()) return loiHeThong("lstat", rel, ENOENT);
  size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (rel[0] == '/' || name == ".." || rel.starts_with("../") || rel.find("/../") != std::string::npos) {
    return loiHeThong("lstat", rel, EXDEV);
  }
  Fd parent;
  int dirfd = fd();
  if (slash != std::string::npos && slash > 0) {
    auto p = platform::OpenBeneath(fd(), rel.substr(0, slash), true, walkOnly);
    if (!p.ok()) return LoiMo{p.error().msg, p.error().code, std::nullopt};
    parent = Fd(*p);
    dirfd = parent.get();
  }
  struct stat st;
  if (fstatat(dirfd, name.empty() ? "." : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return loiHeThong("lstat", rel, errno);
  }
  return st;
}

Result<Fd, LoiMo> moBangFd(const GocKin& root, const std::string& rel, bool wantDir) {
  auto r = platform::OpenBeneath(root.fd(), rel, wantDir, root.walkOnly);
  if (!r.ok()) return LoiMo{r.error().msg, r.error().code, std::nullopt};
  return Fd(*r);
}

Result<struct stat, LoiMo> lstatChuoi(const GocKin& root, const std::string& rel) {
  struct stat st {};
  std::string prefix;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find('/', start);
    const bool last = end == std::string::npos;
    prefix = rel.substr(0, last ? rel.size() : end);
    auto s = root.Lstat(prefix);
    if (!s.ok()) return s.error();
    st = *s;
    if (S_ISLNK(st.st_mode)) return loi(fmt::format("{} là liên kết (symlink) — không được dùng", prefix));
    if (last) return st;
    if (!S_ISDIR(st.st_mode)) return loi(fmt::format("{} không phải thư mục", prefix));
    start = end + 1;
  }
}

Result<TepMo, LoiMo> moAnToan(const GocKin& root, const std::string& rel, int kind, bool motLienKet) {
  auto fd = moBangFd(root, rel, kind == 1);
  if (!fd.ok()) {
    // Asked for a folder and the path names something else.
    if (kind == 1 && fd.error().code == ENOTDIR) return loi(fmt::format("{} không phải thư mục", rel));
    return fd.error();
  }
  TepMo t{std::move(*fd), {}};
  if (fstat(t.fd.get(), &t.st) != 0) return loiHeThong("fstat", rel, errno);
  if (kind == 1) {
    if (!S_ISDIR(t.st.st_mode)) return loi(fmt::format("{} không phải thư mục", rel));
    return t;
  }
  if (!S_ISREG(t.st.st_mode)) return loi(fmt::format("{} không phải tệp thường", rel));
  if (motLienKet && t.st.st_nlink != 1) {
    ErrDocsLa la{rel, kWhyHardlink};
    return LoiMo{ThongBaoDocsLa(la), 0, la};
  }
  return t;
}

Result<std::string, LoiMo> docHetFd(const TepMo& t, const std::string& rel, size_t toiDa) {
  const LoiMo lon = loi(fmt::format("{} lớn hơn {} byte", rel, toiDa));
  if (static_cast<unsigned long long>(t.st.st_size) > toiDa) return lon;
  // Read to the end, at most one byte past the cap: that byte tells a file
  // that grew since fstat.
  std::string data;
  data.reserve(static_cast<size_t>(t.st.st_size));
  char buf[65536];
  for (;;) {
    size_t want = std::min(sizeof buf, toiDa + 1 - data.size());
    ssize_t n = read(t.fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return loiHeThong("đọc", rel, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > toiDa) return lon;
  }
  return data;
}

Result<std::string, LoiMo> docTepTrongRoot(const GocKin& root, const std::string& rel, size_t toiDa, bool motLienKet) {
  auto t = moAnToan(root, rel, 0, motLienKet);
  if (!t.ok()) return t.error();
  return docHetFd(*t, rel, toiDa);
}

Result<std::string, LoiMo> docTepAnToan(const std::string& rootDir, const std::string& rel, size_t toiDa,
                                        bool motLienKet) {
  auto root = GocKin::Mo(rootDir);
  if (!root.ok()) return root.error();
  return docTepTrongRoot(*root, rel, toiDa, motLienKet);
}

Result<std::string, LoiMo> DocTepAnToan(const std::string& rootDir, const std::string& rel, size_t toiDa) {
  if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos) return loi("đường dẫn không hợp lệ");
  return docTepAnToan(rootDir, rel, toiDa, false);
}

}  // namespace juv::safegate
