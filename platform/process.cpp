// Process queries over /proc.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/readfile.h"

namespace juv::platform {

using detail::ReadWholeFile;

int SelfPid() { return static_cast<int>(getpid()); }

void PreciseTimers() { (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

namespace {
// The kernel's own layout (linux/sched/types.h), which libc does not declare.
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
constexpr uint64_t kResetOnFork = 0x01;
// The shortest the scheduler grants a normal thread; the default is a few ms.
constexpr uint64_t kShortSliceNs = 100'000;
}  // namespace

void ShortTimeSlices() {
#ifdef SYS_sched_setattr
  SchedAttr a{};
  a.size = sizeof a;
  if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0 || a.sched_policy != 0 /* SCHED_OTHER */) return;
  a.size = sizeof a;
  a.sched_flags = kResetOnFork;
  a.sched_runtime = kShortSliceNs;
  // Kernels without custom slices for normal threads ignore the runtime or
  // refuse the call; either way the thread runs as before.
  (void)syscall(SYS_sched_setattr, 0, &a, 0);
#endif
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but belongs to someone else.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill() but has finished running.
  auto stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The command name in parentheses may itself hold ") ", so look after the last one.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::optional<std::string> ProcessCmdline(int pid) {
  if (pid <= 0) return std::nullopt;
  auto raw = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return std::nullopt;
  // Arguments end with NUL each; the last one would become a trailing blank.
  while (!raw->empty() && raw->back() == '\0') raw->pop_back();
  for (char& c : *raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

Result<std::string> SelfExePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Err(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  if (static_cast<size_t>(n) >= sizeof buf) return Err("readlink /proc/self/exe: đường dẫn quá dài");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace juv::platform
