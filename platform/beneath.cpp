// Rooted, link-refusing opens: openat2 where the kernel has it, else a
// per-component O_NOFOLLOW walk from the folder's descriptor.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace juv::platform {

namespace {

constexpr int kRaceTries = 16;

OsError beneathErr(const std::string& rel, int code) { return OsError{code, "mở " + rel + ": " + std::strerror(code)}; }

Result<int, OsError> walkBeneath(int dirfd, const std::string& rel, bool wantDir) {
  if (rel.empty()) return beneathErr(rel, ENOENT);
  if (rel[0] == '/') return beneathErr(rel, EXDEV);
  std::vector<std::string> comps;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string c = rel.substr(start, end - start);
    start = end + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") return beneathErr(rel, EXDEV);
    comps.push_back(std::move(c));
  }
  const int last = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (wantDir ? O_DIRECTORY : 0);
  if (comps.empty()) {
    int fd = openat(dirfd, ".", last);
    if (fd < 0) return beneathErr(rel, errno);
    return fd;
  }
  int cur = dirfd;
  for (size_t i = 0; i < comps.size(); ++i) {
    const bool isLast = i + 1 == comps.size();
    int fd = openat(cur, comps[i].c_str(), isLast ? last : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int e = errno;
    if (cur != dirfd) close(cur);
    if (fd < 0) return beneathErr(rel, e);
    cur = fd;
  }
  return cur;
}

}  // namespace

std::string_view GoosName() { return "linux"; }

Result<int, OsError> OpenBeneath(int dirfd, const std::string& rel, bool wantDir, bool walkOnly) {
  // Kernels before 5.6 (or a filter) answer ENOSYS once; later opens walk.
  static std::atomic<bool> noOpenat2{false};
  if (!walkOnly && !noOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (wantDir ? O_DIRECTORY : 0);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; a few tries, then it is an error.
    for (int tries = 0;; ++tries) {
      long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || (errno == EAGAIN && tries < kRaceTries)) continue;
      if (errno != ENOSYS) return beneathErr(rel, errno);
      noOpenat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return walkBeneath(dirfd, rel, wantDir);
}

}  // namespace juv::platform
