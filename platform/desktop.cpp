// Opening links in the user's browser through the desktop's opener.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/procreap/procreap.h"
#include "platform/platform.h"

namespace juv::platform {

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace

Status OpenURL(const std::string& url) {
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) {
    return Err("không có phiên màn hình (DISPLAY/WAYLAND_DISPLAY) để mở " + url);
  }
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  char prog[] = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog, arg.data(), nullptr};
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int e = errno;
    if (devnull >= 0) close(devnull);
    return Err(std::string("xdg-open: pipe: ") + std::strerror(e));
  }
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = fork();
  if (pid == 0) {
    // The host blocks stop signals and ignores SIGPIPE; the opener must not inherit that.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    setsid();
    execvp(prog, argv);
    int e = errno;
    ssize_t ignored = write(fds[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  int forkErr = errno;
  close(fds[1]);
  if (devnull >= 0) close(devnull);
  if (pid < 0) {
    close(fds[0]);
    return Err(std::string("xdg-open: fork: ") + std::strerror(forkErr));
  }

  int childErr = 0;
  ssize_t n;
  do {
    n = read(fds[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The child is already on its way out; collect it here.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Err(std::string("xdg-open: ") + std::strerror(childErr));
  }
  procreap::GoWait(pid);
  return Status::Ok();
}

}  // namespace juv::platform
