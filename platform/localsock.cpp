#include "platform/localsock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace juv::platform {

namespace {

OsError sockErr(const std::string& what, int code) { return OsError{code, what + ": " + std::strerror(code)}; }

Result<sockaddr_un, OsError> diaChi(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return sockErr("socket " + path, ENAMETOOLONG);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace

Result<int, OsError> ListenLocal(const std::string& path, int backlog) {
  auto a = diaChi(path);
  if (!a.ok()) return a.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sockErr("socket", errno);
  // The mode is set at creation, so there is no moment where others may connect.
  const mode_t old = umask(0177);
  const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  const int e = errno;
  umask(old);
  if (rc != 0) {
    close(fd);
    return sockErr("bind " + path, e);
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, backlog) != 0) {
    const int e2 = errno;
    close(fd);
    unlink(path.c_str());
    return sockErr("listen " + path, e2);
  }
  return fd;
}

Result<int, OsError> ConnectLocal(const std::string& path) {
  auto a = diaChi(path);
  if (!a.ok()) return a.error();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sockErr("socket", errno);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    close(fd);
    return sockErr("connect " + path, e);
  }
  return fd;
}

Result<PeerCred, OsError> PeerOf(int fd) {
  ucred c{};
  socklen_t n = sizeof c;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) return sockErr("SO_PEERCRED", errno);
  return PeerCred{c.pid, c.uid, c.gid};
}

uint32_t OwnUid() { return geteuid(); }

std::optional<ProcLink> ReadProcLink(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t r = s.rfind(')');
  if (r == std::string::npos) return std::nullopt;
  std::istringstream f(s.substr(r + 1));
  std::string state;
  ProcLink l;
  f >> state >> l.ppid;
  if (!f) return std::nullopt;
  // starttime is field 22; after the state (3) and ppid (4), skip 5..21.
  std::string skip;
  for (int i = 5; i <= 21 && f; ++i) f >> skip;
  f >> l.start;
  if (!f) return std::nullopt;
  return l;
}

}  // namespace juv::platform
