#include "platform/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

extern char** environ;

// The build's kernel headers may predate the newer Landlock versions.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef TIOCLINUX
#define TIOCLINUX 0x541C
#endif

namespace juv::platform {

namespace {

// Our own layout, as long as the newest kernel's; older kernels accept it
// while the fields they do not know are zero.
struct rulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct __attribute__((packed)) pathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

constexpr uint64_t kFsTep = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                            LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

void inLoi(const char* why) {
  std::fprintf(stderr, "%s\n", kRaoKhongHoTro);
  if (std::getenv("JUV_RAO_DEBUG") != nullptr) std::fprintf(stderr, "landlock-exec: %s: %s\n", why, strerror(errno));
}

struct TuyChon {
  std::string safe, tmp;
  bool shm = false, abiThap = false, demLoi = false;
  long cpu = 120, nprocThem = 0, nprocSan = 1024;
  unsigned long long asBytes = 0;
  std::vector<std::string> prog;
};

bool laBool(const std::string& n) { return n == "shm" || n == "abi-thap" || n == "dem-loi"; }

// Go-style flags: -name or --name, "=value" or the next argument, "--" ends them.
std::optional<std::string> phanTich(const std::vector<std::string>& a, TuyChon& o) {
  std::optional<std::string> loi;
  size_t i = 0;
  for (; i < a.size(); ++i) {
    std::string s = a[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s.size() < 2 || s[0] != '-') break;
    s.erase(0, s[1] == '-' ? 2 : 1);
    std::string name = s, val;
    bool coVal = false;
    if (size_t eq = s.find('='); eq != std::string::npos) {
      name = s.substr(0, eq);
      val = s.substr(eq + 1);
      coVal = true;
    }
    if (laBool(name)) {
      bool b = true;
      if (coVal) {
        if (val == "true" || val == "1") {
          b = true;
        } else if (val == "false" || val == "0") {
          b = false;
        } else {
          if (!loi) loi = "invalid boolean value \"" + val + "\" for -" + name;
          continue;
        }
      }
      (name == "shm" ? o.shm : name == "abi-thap" ? o.abiThap : o.demLoi) = b;
      continue;
    }
    if (name != "safe" && name != "tmp" && name != "cpu" && name != "nproc-them" && name != "nproc-san" &&
        name != "as-bytes") {
      if (!loi) loi = "flag provided but not defined: -" + name;
      continue;
    }
    if (!coVal) {
      if (i + 1 >= a.size()) {
        if (!loi) loi = "flag needs an argument: -" + name;
        continue;
      }
      val = a[++i];
    }
    if (name == "safe") {
      o.safe = val;
    } else if (name == "tmp") {
      o.tmp = val;
    } else {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(val.c_str(), &end, 10);
      if (val.empty() || *end != '\0' || errno != 0 || (name == "as-bytes" && v < 0)) {
        if (!loi) loi = "invalid value \"" + val + "\" for flag -" + name;
        continue;
      }
      if (name == "cpu") o.cpu = static_cast<long>(v);
      if (name == "nproc-them") o.nprocThem = static_cast<long>(v);
      if (name == "nproc-san") o.nprocSan = static_cast<long>(v);
      if (name == "as-bytes") o.asBytes = static_cast<unsigned long long>(v);
    }
  }
  o.prog.assign(a.begin() + static_cast<long>(i), a.end());
  return loi;
}

// Tasks of this user, from /proc; -1 when they cannot be counted.
long demTaskUID(uid_t uid) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  long n = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && st.st_uid == uid) ++n;
  }
  closedir(d);
  return n;
}

// The file's whole text; "" when it cannot be opened. Plain reads: a
// stream would set up the C++ locale machinery, a large part of what the
// fenced child costs before its exec.
std::string docHet(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

bool ghiTep(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int loi = errno;
  close(fd);
  errno = loi;
  return ok;
}

constexpr const char* kTienToCgroupRun = "juv-run-";

// Runs whose process is gone leave their empty cgroup behind when the host
// could not remove it at once; the next run clears them.
void donCgroupCu(const std::string& base) {
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (!n.starts_with(kTienToCgroupRun)) continue;
    const long pid = std::strtol(e->d_name + std::strlen(kTienToCgroupRun), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) rmdir((base + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// A cgroup of the run's own under this process's, holding at most tran
// tasks; false with the reason when the machine's cgroup v2 does not let us.
bool datCgroupPids(long tran, std::string& lyDo) {
  const std::string base = ThuMucCgroupV2(docHet("/proc/self/cgroup"), docHet("/proc/self/mountinfo"));
  if (base.empty()) return lyDo = "không có cgroup v2", false;
  if (docHet(base + "/cgroup.controllers").find("pids") == std::string::npos) {
    return lyDo = "cgroup v2 của tiến trình không có bộ đếm pids", false;
  }
  const std::string sub = docHet(base + "/cgroup.subtree_control");
  if (sub.find("pids") == std::string::npos && !ghiTep(base + "/cgroup.subtree_control", "+pids")) {
    return lyDo = std::string("không bật được pids cho nhóm con: ") + strerror(errno), false;
  }
  donCgroupCu(base);
  const std::string dir = base + "/" + kTienToCgroupRun + std::to_string(getpid());
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return lyDo = std::string("không tạo được cgroup: ") + strerror(errno), false;
  }
  if (!ghiTep(dir + "/pids.max", std::to_string(tran)) || !ghiTep(dir + "/cgroup.procs", "0")) {
    lyDo = std::string("không vào được cgroup: ") + strerror(errno);
    rmdir(dir.c_str());
    return false;
  }
  return true;
}

bool datRlimit(const TuyChon& o) {
  struct rlimit r;
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(o.cpu > 0 ? o.cpu : 120);
  if (setrlimit(RLIMIT_CPU, &r) != 0) return false;
  const uid_t uid = getuid();
  // Root is not bound by NPROC, so its tasks are not counted (a walk over
  // every process of the machine, on the start of each run).
  long dem = o.demLoi || uid == 0 ? -1 : demTaskUID(uid);
  long tran;
  if (o.nprocThem > 0 && dem > 0) {
    tran = dem + o.nprocThem;
  } else if (dem > 0) {
    tran = dem + std::max(o.nprocSan, dem / 2);
  } else {
    tran = std::max(o.nprocSan, 64L);
    if (uid != 0) {
      std::fprintf(stderr, "JUV-RLIMIT-NPROC: không đếm được tiến trình của UID %u — trần NPROC cố định %ld\n", uid,
                   tran);
    }
  }
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(tran);
  if (setrlimit(RLIMIT_NPROC, &r) != 0) return false;
  // The cgroup holds the run's tasks alone: its cap is the run's own share.
  std::string lyDo;
  if (!datCgroupPids(o.nprocThem > 0 ? o.nprocThem : std::max(o.nprocSan, 64L), lyDo)) {
    if (uid == 0) {
      // Root is not bound by NPROC; the run's process group is what ends them.
      std::fprintf(stderr,
                   "JUV-RLIMIT-CGROUP: chạy bằng root — RLIMIT_NPROC không có hiệu lực và không có cgroup pids.max "
                   "ghi được (%s); tiến trình con bị dừng theo nhóm khi run kết thúc\n",
                   lyDo.c_str());
    } else {
      std::fprintf(stderr,
                   "JUV-RLIMIT-CGROUP: không có cgroup pids.max ghi được (%s) — chỉ RLIMIT_NPROC giới hạn số tiến "
                   "trình\n",
                   lyDo.c_str());
    }
  }
  return true;
}

bool themLuat(int rs, const std::string& path, uint64_t access, bool canCo) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return !canCo && errno == ENOENT;
  pathBeneathAttr a{access, fd};
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) a.allowed_access &= kFsTep;
  const long r = syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &a, 0);
  const int loi = errno;
  close(fd);
  errno = loi;
  return r == 0;
}

// The real prefix of the interpreter: the folder above its bin folder.
std::string tienToPython(const std::string& prog) {
  char buf[PATH_MAX];
  if (realpath(prog.c_str(), buf) == nullptr) return "";
  std::string p = buf;
  for (int k = 0; k < 2; ++k) {
    size_t s = p.rfind('/');
    if (s == std::string::npos) return "";
    p.erase(s);
  }
  return p;
}

bool datLandlock(const LuatLandlock& l, const TuyChon& o) {
  rulesetAttr attr{l.fs, l.net, l.scoped};
  const int rs = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (rs < 0) return false;
  bool ok = true;
  for (const char* d : {"/usr", "/lib", "/lib64", "/lib32", "/libx32"}) ok = ok && themLuat(rs, d, l.docDir, false);
  ok = ok && themLuat(rs, "/etc/ld.so.cache", l.docTep, false);
  const std::string pre = tienToPython(o.prog[0]);
  if (!pre.empty() && pre != "/") ok = ok && themLuat(rs, pre, l.docDir, true);
  ok = ok && themLuat(rs, "/dev/null", l.docTep | LANDLOCK_ACCESS_FS_WRITE_FILE | (l.fs & LANDLOCK_ACCESS_FS_TRUNCATE),
                      false);
  ok = ok && themLuat(rs, "/dev/urandom", l.docTep & ~LANDLOCK_ACCESS_FS_EXECUTE, false);
  ok = ok && themLuat(rs, o.safe, l.ghiDir, true) && themLuat(rs, o.tmp, l.ghiDir, true);
  if (o.shm) ok = ok && themLuat(rs, "/dev/shm", l.ghiDir, false);
  ok = ok && syscall(SYS_landlock_restrict_self, rs, 0) == 0;
  close(rs);
  return ok;
}

// One comparison with every field set: the library's macros leave the
// second operand out for plain comparisons, which strict builds reject.
scmp_arg_cmp soSanh(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return scmp_arg_cmp{arg, op, a, b};
}

bool datSeccomp(const LuatLandlock& l) {
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
  if (f == nullptr) return false;
  const uint32_t no = SCMP_ACT_ERRNO(EPERM);
  int r = 0;
  for (int sc : {SCMP_SYS(socket), SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
                 SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(unshare), SCMP_SYS(setns), SCMP_SYS(bpf),
                 SCMP_SYS(keyctl), SCMP_SYS(perf_event_open), SCMP_SYS(setsid), SCMP_SYS(setpgid),
                 // io_uring opens sockets without the socket call.
                 SCMP_SYS(io_uring_setup)}) {
    r |= seccomp_rule_add(f, no, sc, 0);
  }
  // The kernel reads the request as 32 bits: high bits must not slip past.
  r |= seccomp_rule_add(f, no, SCMP_SYS(ioctl), 1, soSanh(1, SCMP_CMP_MASKED_EQ, 0xffffffffULL, TIOCSTI));
  r |= seccomp_rule_add(f, no, SCMP_SYS(ioctl), 1, soSanh(1, SCMP_CMP_MASKED_EQ, 0xffffffffULL, TIOCLINUX));
  if (l.killChiMinh) {
    r |= seccomp_rule_add(f, no, SCMP_SYS(kill), 1, soSanh(0, SCMP_CMP_NE, static_cast<scmp_datum_t>(getpid())));
  }
  if (r == 0) r = seccomp_load(f);
  seccomp_release(f);
  return r == 0;
}

#if defined(__SANITIZE_THREAD__)
#define JUV_RAO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JUV_RAO_TSAN 1
#endif
#endif
#ifndef JUV_RAO_TSAN
#define JUV_RAO_TSAN 0
#endif

// What the launched child needs, all made before it starts.
struct ConRao {
  int in, out, err;
  const char* cwd;
  char* const* argv;
  char* const* env;
  sigset_t mask;  // the caller's, given back to the child before the exec
};

// The child until its exec: it shares the caller's memory (the caller waits
// meanwhile), so it makes system calls only and allocates nothing.
__attribute__((no_sanitize("address", "thread", "undefined"))) int chayCon(void* arg) {
  const auto* c = static_cast<const ConRao*>(arg);
  // A handler of the caller must not run here, on the caller's memory.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigaction(sig, &sa, nullptr);
    }
  }
  sigprocmask(SIG_SETMASK, &c->mask, nullptr);
  setsid();
  dup2(c->in, 0);
  dup2(c->out, 1);
  dup2(c->err, 2);
  if (chdir(c->cwd) != 0) _exit(127);
  execve(c->argv[0], c->argv, c->env);
  _exit(127);
}

// Starts the child without copying the caller's address space (a copy
// costs a large host far more than the exec that follows it).
pid_t batDauCon(ConRao& c) {
#if JUV_RAO_TSAN
  // The thread checker's own bookkeeping of handlers and descriptors would
  // be changed for the caller too: a copy it knows how to follow instead.
  pthread_sigmask(SIG_SETMASK, nullptr, &c.mask);
  const pid_t pid = fork();
  if (pid == 0) chayCon(&c);
  return pid;
#else
  constexpr size_t kStack = 256 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &c.mask);
  const pid_t pid = clone(chayCon, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  const int loi = errno;
  pthread_sigmask(SIG_SETMASK, &c.mask, nullptr);
  munmap(stack, kStack);
  errno = loi;
  return pid;
#endif
}

}  // namespace

std::string ThuMucCgroupV2(std::string_view cgroupFile, std::string_view mountinfo) {
  std::string rel;
  bool found = false;
  for (size_t i = 0; i < cgroupFile.size();) {
    size_t e = cgroupFile.find('\n', i);
    if (e == std::string_view::npos) e = cgroupFile.size();
    const std::string_view line = cgroupFile.substr(i, e - i);
    if (line.starts_with("0::")) {
      rel = line.substr(3);
      found = true;
    }
    i = e + 1;
  }
  if (!found || rel.empty() || rel[0] != '/' || rel.find("/..") != std::string::npos) return "";
  for (size_t i = 0; i < mountinfo.size();) {
    size_t e = mountinfo.find('\n', i);
    if (e == std::string_view::npos) e = mountinfo.size();
    const std::string line(mountinfo.substr(i, e - i));
    i = e + 1;
    // id parent major:minor root mount-point options [optional…] - type source options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::vector<std::string> f;
    for (size_t p = 0; p < dash && f.size() < 5;) {
      size_t q = line.find(' ', p);
      if (q == std::string::npos || q > dash) q = dash;
      f.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    if (f.size() < 5 || f[4].find('\\') != std::string::npos) continue;  // escaped names: not ours to guess
    const std::string& root = f[3];
    std::string in = rel;
    if (root != "/") {
      if (!(in == root || in.starts_with(root + "/"))) continue;
      in.erase(0, root.size());
    }
    std::string dir = f[4] + (in == "/" ? "" : in);
    return dir;
  }
  return "";
}

std::string ThuMucCgroupRun(int pid) {
  const std::string base = ThuMucCgroupV2(docHet("/proc/self/cgroup"), docHet("/proc/self/mountinfo"));
  if (base.empty()) return "";
  return base + "/" + kTienToCgroupRun + std::to_string(pid);
}

int LandlockABI() {
  const long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

LuatLandlock luatChoABI(int abi, bool abiThap) {
  LuatLandlock l;
  if (abi < 2) {
    l.refuse = true;
    return l;
  }
  l.fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the rights of version 1
  l.fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) l.fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) l.fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  if (abi >= 4) l.net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  const bool scopes = abi >= 6 && !abiThap;
  if (scopes) l.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  l.docDir = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  l.docTep = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;
  l.ghiDir = l.fs;
  l.killChiMinh = !scopes;
  return l;
}

int ChayLandlockChild(const std::vector<std::string>& args) {
  TuyChon o;
  if (auto loi = phanTich(args, o)) {
    std::fprintf(stderr, "landlock-exec: %s\n", loi->c_str());
    return 2;
  }
  if (o.safe.empty() || o.tmp.empty() || o.prog.empty()) {
    std::fprintf(stderr, "landlock-exec: cần --safe DIR --tmp DIR -- prog [args…]\n");
    return 2;
  }
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  if (getsid(0) != getpid() && setsid() < 0) return inLoi("setsid"), 1;
  close_range(3, ~0U, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return inLoi("pdeathsig"), 1;
  const LuatLandlock l = luatChoABI(LandlockABI(), o.abiThap);
  if (l.refuse) return inLoi("landlock abi"), 1;
  if (!datRlimit(o)) return inLoi("rlimit"), 1;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return inLoi("no_new_privs"), 1;
  if (!datLandlock(l, o)) return inLoi("landlock"), 1;
  if (!datSeccomp(l)) return inLoi("seccomp"), 1;
  std::vector<char*> argv;
  for (auto& s : o.prog) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The address-space cap comes last, with nothing left to allocate before
  // the exec: a child built with a sanitizer maps far beyond it.
  struct rlimit as;
  as.rlim_cur = as.rlim_max = o.asBytes != 0 ? o.asBytes : (8ULL << 30);
  if (setrlimit(RLIMIT_AS, &as) != 0) return inLoi("rlimit"), 1;
  execve(argv[0], argv.data(), environ);
  inLoi("exec");
  return 1;
}

// --- capped launch ---

KetQuaRao ChayCoRao(const LenhRao& l) {
  KetQuaRao kq;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return kq.error = strerror(errno), kq;
  if (pipe2(out, O_CLOEXEC) != 0) {
    kq.error = strerror(errno);
    for (int fd : {in[0], in[1]}) close(fd);
    return kq;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    kq.error = strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return kq;
  }
  std::vector<std::string> argvS = l.argv, envS = l.env;
  std::vector<char*> argv, env;
  for (auto& s : argvS) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envS) env.push_back(s.data());
  env.push_back(nullptr);
  ConRao con{in[0], out[1], err[1], l.cwd.c_str(), argv.data(), env.data(), {}};
  const pid_t pid = batDauCon(con);
  if (pid < 0) {
    kq.error = strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return kq;
  }
  kq.started = true;
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (l.onStarted) l.onStarted(static_cast<int>(pid));
  std::atomic<int64_t> conLai{l.maxOut};
  std::atomic<bool> vuot{false}, xong{false};
  auto giet = [pid] {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  };
  // Bytes past the budget are dropped and stop the run.
  auto nhan = [&](std::string& dst, const char* p, int64_t n) {
    const int64_t truoc = conLai.fetch_sub(n);
    if (truoc < n) {
      vuot = true;
      giet();
      if (truoc > 0) dst.append(p, static_cast<size_t>(truoc));
      return;
    }
    dst.append(p, static_cast<size_t>(n));
  };
  // Readers still running; the wait after the run ends once they are done.
  std::mutex muDoc;
  std::condition_variable cvDoc;
  int conDoc = 2;
  auto doc = [&](int fd, std::string& dst, bool laErr) {
    char buf[65536];
    // The fence's own warning lines lead standard error; they are not the
    // script's output and do not count against its budget.
    bool dau = laErr;
    std::string cho;
    for (;;) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      const int pr = poll(&p, 1, 100);
      if (pr == 0) {
        if (xong.load()) break;
        continue;
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!dau) {
        nhan(dst, buf, n);
        continue;
      }
      cho.append(buf, static_cast<size_t>(n));
      while (dau) {
        const size_t nl = cho.find('\n');
        const std::string_view dong(cho.data(), nl == std::string::npos ? cho.size() : nl + 1);
        const bool coTheLa = dong.starts_with(kDauDongRao) || std::string_view(kDauDongRao).starts_with(dong);
        if (!coTheLa || dst.size() + dong.size() > kMaxDongRao) {
          dau = false;
          nhan(dst, cho.data(), static_cast<int64_t>(cho.size()));
          cho.clear();
          break;
        }
        if (nl == std::string::npos) break;  // wait for the rest of the line
        dst.append(dong);
        cho.erase(0, nl + 1);
        if (cho.empty()) break;
      }
    }
    if (!cho.empty()) nhan(dst, cho.data(), static_cast<int64_t>(cho.size()));
    std::lock_guard lk(muDoc);
    if (--conDoc == 0) cvDoc.notify_all();
  };
  std::thread tOut(doc, out[0], std::ref(kq.out), false);
  std::thread tErr(doc, err[0], std::ref(kq.err), true);
  std::thread tIn([&] {
    // A child that stops reading gives EPIPE here, not a signal to the host.
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    size_t off = 0;
    while (off < l.stdinData.size()) {
      ssize_t n = write(in[1], l.stdinData.data() + off, l.stdinData.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  const auto han = std::chrono::steady_clock::now() + l.timeout;
  // The end of the child wakes the wait at once; the time limit and the
  // caller's cancellation are looked at between.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (!kq.timedOut && std::chrono::steady_clock::now() > han) {
      kq.timedOut = true;
      giet();
    }
    if (!kq.cancelled && l.cancelled && l.cancelled()) {
      kq.cancelled = true;
      giet();
    }
    if (vuot.load()) giet();
    if (pidfd >= 0) {
      struct pollfd p {
        pidfd, POLLIN, 0
      };
      poll(&p, 1, 5);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pidfd >= 0) close(pidfd);
  // Whatever the script left running in its group ends with it, and so
  // does anything in its cgroup; the empty cgroup goes (or the next run
  // clears it, if its last task has not ended yet).
  kill(-pid, SIGKILL);
  if (const std::string cg = ThuMucCgroupRun(static_cast<int>(pid));
      !cg.empty() && rmdir(cg.c_str()) != 0 && errno == EBUSY) {
    ghiTep(cg + "/cgroup.kill", "1");
    rmdir(cg.c_str());
  }
  const auto hanDoc = std::chrono::steady_clock::now() + l.drain;
  tIn.join();
  // Readers stop at the pipes' end, or once the wait for it is over.
  {
    std::unique_lock lk(muDoc);
    cvDoc.wait_until(lk, hanDoc, [&] { return conDoc == 0; });
  }
  xong = true;
  tOut.join();
  tErr.join();
  close(out[0]);
  close(err[0]);
  kq.overCap = vuot.load();
  if (WIFEXITED(st)) kq.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) kq.status = 128 + WTERMSIG(st);
  return kq;
}

}  // namespace juv::platform
