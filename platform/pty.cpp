// Pseudo terminals over openpty, and process trees through /proc.
#include "platform/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/termsize.h"
#include "internal/procreap/procreap.h"
#include "platform/readfile.h"

extern char** environ;

namespace juv::platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct StatLine {
  int pid = 0;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  uint64_t start = 0;
};

// Fields of /proc/<pid>/stat after the command name, which sits in
// parentheses and may itself hold ") ": so parsing starts after the last ')'.
std::optional<StatLine> ReadStat(int pid) {
  auto raw = detail::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!raw) return std::nullopt;
  size_t close = raw->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest(*raw);
  rest.remove_prefix(close + 1);
  size_t i = 0;
  while (i < rest.size() && f.size() < 20) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j;
  }
  // f[0] is field 3 (state); the start time is field 22.
  if (f.size() < 20 || f[0].empty()) return std::nullopt;
  StatLine s;
  s.pid = pid;
  s.state = f[0][0];
  auto num = [](std::string_view v) { return std::strtoll(std::string(v).c_str(), nullptr, 10); };
  s.ppid = static_cast<int>(num(f[1]));
  s.pgrp = static_cast<int>(num(f[2]));
  s.session = static_cast<int>(num(f[3]));
  s.start = std::strtoull(std::string(f[19]).c_str(), nullptr, 10);
  return s;
}

bool Gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::vector<StatLine> AllProcesses() {
  std::vector<StatLine> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    int pid = std::atoi(n);
    if (pid <= 0) continue;
    if (auto s = ReadStat(pid)) out.push_back(*s);
  }
  closedir(d);
  return out;
}

// Sends sig only to the process that started at p.start. A pidfd pins the
// process, so the check made after opening it cannot go stale.
void SignalChecked(const ProcID& p, int sig) {
  if (p.pid <= 1 || p.pid == getpid()) return;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
  if (fd >= 0) {
    auto st = ProcessStartTime(p.pid);
    if (st && (p.start == 0 || *st == p.start)) syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    close(fd);
    return;
  }
  if (errno != ENOSYS) return;  // already gone
  auto st = ProcessStartTime(p.pid);
  if (st && (p.start == 0 || *st == p.start)) kill(p.pid, sig);
}

// The processes of the trees being ended: every process found once (known
// by id and start time), and the ids whose session and group members belong.
class TreeSet {
 public:
  // Adds a process found alive; false when it was known already.
  bool Add(const ProcID& p) {
    anchors_.insert(p.pid);
    return known_.emplace(p.pid, p.start).second;
  }
  void Anchor(int pid) { anchors_.insert(pid); }

  // One pass over /proc: the live processes of the set, with everything
  // below them by parent links and the members of their sessions and groups.
  std::vector<ProcID> Live() {
    const int self = getpid();
    auto all = AllProcesses();
    std::unordered_map<int, std::vector<size_t>> kids;
    for (size_t i = 0; i < all.size(); ++i) kids[all[i].ppid].push_back(i);
    std::vector<int> todo;
    std::set<int> in;
    auto mine = [&](const StatLine& s) {
      if (s.pid <= 1 || s.pid == self) return false;
      auto k = known_.find(s.pid);
      if (k != known_.end()) return k->second == 0 || k->second == s.start;
      return anchors_.count(s.session) > 0 || anchors_.count(s.pgrp) > 0;
    };
    for (const auto& s : all) {
      if (mine(s) && in.insert(s.pid).second) todo.push_back(s.pid);
    }
    // Roots that are gone still lead to their children (a zombie's included).
    for (int a : anchors_) {
      if (!in.count(a)) todo.push_back(a);
    }
    std::set<int> visited(todo.begin(), todo.end());
    while (!todo.empty()) {
      int cur = todo.back();
      todo.pop_back();
      auto it = kids.find(cur);
      if (it == kids.end()) continue;
      for (size_t i : it->second) {
        if (all[i].pid <= 1 || all[i].pid == self) continue;
        in.insert(all[i].pid);
        if (visited.insert(all[i].pid).second) todo.push_back(all[i].pid);
      }
    }
    std::vector<ProcID> out;
    for (const auto& s : all) {
      if (!in.count(s.pid) || Gone(s.state)) continue;
      Add({s.pid, s.start});
      out.push_back({s.pid, s.start});
    }
    return out;
  }

 private:
  std::unordered_map<int, uint64_t> known_;
  std::set<int> anchors_;
};

Error SysErr(const std::string& what) { return Err(what + ": " + std::strerror(errno)); }

std::string ptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool ptyExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Result<std::string> ptyLookPath(const std::string& name) {
  if (name.empty()) return Err("exec: tên chương trình rỗng");
  if (name.find('/') != std::string::npos) {
    if (ptyExecutable(name)) return name;
    return Err("exec: " + name + ": không chạy được (" +
               (access(name.c_str(), F_OK) == 0 ? "không có quyền chạy" : "không có tệp") + ")");
  }
  std::string path = ptyEnv("PATH");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (ptyExecutable(cand)) return cand;
    i = j + 1;
  }
  return Err("exec: \"" + name + "\": không tìm thấy trong PATH");
}

// One entry per name, the last one given: the child sees what the list means.
std::vector<std::string> LastPerName(const std::vector<std::string>& env) {
  std::vector<std::string> rev;
  std::unordered_set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (seen.insert(it->substr(0, eq)).second) rev.push_back(*it);
  }
  return {rev.rbegin(), rev.rend()};
}

std::vector<char*> CArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildExec(int slave, int errfd, const char* dir, const char* prog, char** argv, char** envp) {
  auto fail = [errfd](char what) {
    int e = errno;
    char msg[1 + sizeof e];
    msg[0] = what;
    std::memcpy(msg + 1, &e, sizeof e);
    ssize_t n = write(errfd, msg, sizeof msg);
    (void)n;
    _exit(127);
  };
  // The host blocks its stop signals and ignores SIGPIPE; both survive exec,
  // and an agent that cannot be ended by SIGTERM would outlive every stop.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (setsid() < 0) fail('s');
  if (ioctl(slave, TIOCSCTTY, 0) < 0) fail('t');
  for (int fd = 0; fd <= 2; ++fd) {
    if (dup2(slave, fd) < 0) fail('t');
  }
  if (slave > 2) close(slave);
  // Descriptors a library opened without O_CLOEXEC must not leak into agents.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != errfd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (dir[0] != '\0' && chdir(dir) != 0) fail('d');
  execve(prog, argv, envp);
  fail('e');
  _exit(127);
}

}  // namespace

std::optional<uint64_t> ProcessStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  auto s = ReadStat(pid);
  if (!s) return std::nullopt;
  return s->start;
}

bool ProcessIs(const ProcID& p) {
  if (p.pid <= 0) return false;
  auto s = ReadStat(p.pid);
  if (!s || Gone(s->state)) return false;
  return p.start == 0 || s->start == p.start;
}

std::vector<ProcID> Descendants(int pid) {
  std::vector<ProcID> out;
  if (pid <= 0) return out;
  const int self = getpid();
  auto all = AllProcesses();
  std::unordered_map<int, std::vector<size_t>> kids;
  for (size_t i = 0; i < all.size(); ++i) kids[all[i].ppid].push_back(i);

  std::set<int> taken;
  auto take = [&](const StatLine& s) {
    if (s.pid == pid || s.pid == self || s.pid <= 1 || Gone(s.state)) return false;
    if (!taken.insert(s.pid).second) return false;
    out.push_back({s.pid, s.start});
    return true;
  };
  // Parent links; a zombie still leads to its own children.
  std::vector<int> todo{pid};
  std::set<int> visited{pid};
  while (!todo.empty()) {
    int cur = todo.back();
    todo.pop_back();
    auto it = kids.find(cur);
    if (it == kids.end()) continue;
    for (size_t i : it->second) {
      take(all[i]);
      if (visited.insert(all[i].pid).second) todo.push_back(all[i].pid);
    }
  }
  // Orphans re-parented to init still carry the session and group of the leader.
  for (const auto& s : all) {
    if (s.session == pid || s.pgrp == pid) take(s);
  }
  return out;
}

std::string BootID() {
  auto raw = detail::ReadWholeFile("/proc/sys/kernel/random/boot_id");
  if (!raw) return "";
  while (!raw->empty() && (raw->back() == '\n' || raw->back() == ' ')) raw->pop_back();
  return *raw;
}

std::vector<ProcID> ProcessesWithEnv(const EnvMark& mark) {
  std::vector<ProcID> out;
  if (!mark) return out;
  const int self = getpid();
  const uid_t uid = getuid();
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (*n < '0' || *n > '9') continue;
    int pid = std::atoi(n);
    if (pid <= 1 || pid == self) continue;
    std::string dir = std::string("/proc/") + n;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto before = ReadStat(pid);
    if (!before || Gone(before->state)) continue;
    auto env = detail::ReadWholeFile(dir + "/environ");
    if (!env) continue;
    bool hit = false;
    for (size_t i = 0; i < env->size() && !hit;) {
      size_t j = env->find('\0', i);
      if (j == std::string::npos) j = env->size();
      hit = mark(std::string_view(*env).substr(i, j - i));
      i = j + 1;
    }
    // The environment read belongs to the process seen before it only when
    // the id still names that process.
    if (hit && ProcessStartTime(pid) == before->start) out.push_back({pid, before->start});
  }
  closedir(d);
  return out;
}

Status KillTrees(const std::vector<ProcID>& roots, const EnvMark& mark, milliseconds grace) {
  TreeSet set;
  for (const auto& p : roots) {
    if (p.pid <= 0 || p.pid == getpid()) continue;
    auto st = ProcessStartTime(p.pid);
    // A different process under the same id: the kernel hands out an id again
    // only once no process uses it as a session or group id, so nothing of the
    // old tree can be found through it.
    if (st && p.start != 0 && *st != p.start) continue;
    if (st) {
      set.Add(p);
    } else {
      set.Anchor(p.pid);
    }
  }
  auto marked = [&] {
    for (const auto& q : ProcessesWithEnv(mark)) set.Add(q);
  };
  marked();

  std::set<int> termed;
  auto term = [&](const std::vector<ProcID>& list) {
    for (const auto& q : list) {
      if (!termed.insert(q.pid).second) continue;
      SignalChecked(q, SIGTERM);
      SignalChecked(q, SIGCONT);  // a stopped process handles SIGTERM only once resumed
    }
  };
  term(set.Live());
  auto deadline = steady_clock::now() + grace;
  while (steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    auto left = set.Live();
    if (left.empty()) break;
    term(left);  // children forked while the tree was ending
  }
  // A marked process that was being started during the first look.
  marked();
  auto hard = steady_clock::now() + milliseconds(2000);
  for (;;) {
    auto left = set.Live();
    if (left.empty()) return Status::Ok();
    if (steady_clock::now() >= hard) {
      std::string ids;
      for (const auto& q : left) ids += (ids.empty() ? "" : " ") + std::to_string(q.pid);
      return Err("tiến trình vẫn sống sau SIGKILL: " + ids);
    }
    for (const auto& q : left) SignalChecked(q, SIGKILL);
    std::this_thread::sleep_for(milliseconds(20));
  }
}

Status KillTree(const ProcID& p, milliseconds grace) {
  if (p.pid == getpid()) return Err("không giết chính tiến trình host");
  return KillTrees({p}, nullptr, grace);
}

Result<std::unique_ptr<Pty>> Pty::Start(const PtyCommand& cmd, uint16_t rows, uint16_t cols) {
  auto prog = ptyLookPath(cmd.path.empty() && !cmd.argv.empty() ? cmd.argv[0] : cmd.path);
  if (!prog.ok()) return prog.error();
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (stat(cmd.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Err("chdir " + cmd.dir + ": không có thư mục");
    }
  }

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv = cmd.argv.empty() ? std::vector<std::string>{cmd.path} : cmd.argv;
  std::vector<std::string> env;
  if (cmd.env) {
    env = LastPerName(*cmd.env);
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto cargv = CArray(argv);
  auto cenv = CArray(env);
  std::string dir = cmd.dir;

  winsize ws{};
  ws.ws_row = static_cast<uint16_t>(ClampTermRows(rows));
  ws.ws_col = static_cast<uint16_t>(ClampTermCols(cols));
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return SysErr("openpty");
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;  // line editing erases whole UTF-8 characters
    tcsetattr(slave, TCSANOW, &tio);
  }
  int errp[2];
  if (pipe2(errp, O_CLOEXEC) != 0) {
    Error e = SysErr("pipe");
    close(master);
    close(slave);
    return e;
  }

  pid_t pid = fork();
  if (pid < 0) {
    Error e = SysErr("fork");
    close(master);
    close(slave);
    close(errp[0]);
    close(errp[1]);
    return e;
  }
  if (pid == 0) ChildExec(slave, errp[1], dir.c_str(), prog->c_str(), cargv.data(), cenv.data());

  close(slave);
  close(errp[1]);
  char msg[1 + sizeof(int)];
  ssize_t n;
  do {
    n = read(errp[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  close(errp[0]);
  if (n > 0) {
    int e = 0;
    if (n == static_cast<ssize_t>(sizeof msg)) std::memcpy(&e, msg + 1, sizeof e);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(master);
    const char* what = msg[0] == 'd' ? "chdir" : msg[0] == 'e' ? "exec" : "pty";
    return Err(std::string(what) + " " + (msg[0] == 'd' ? dir : *prog) + ": " + std::strerror(e));
  }

  std::unique_ptr<Pty> p(new Pty());
  p->treeMark_ = cmd.treeMark;
  p->master_ = master;
  p->proc_.pid = pid;
  p->proc_.start = ProcessStartTime(pid).value_or(0);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  p->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake_ < 0) {
    Error e = SysErr("eventfd");
    KillTree(p->proc_).ok();
    return e;
  }
  return p;
}

Pty::~Pty() {
  Close().ok();
  std::lock_guard<std::mutex> l(waitMu_);
  if (!reaped_) procreap::GoWait(proc_.pid);
}

bool Pty::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  if (closing_ || closed_) return false;
  ++inside_;
  return true;
}

void Pty::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  if (--inside_ == 0) idle_.notify_all();
}

bool Pty::PollFor(short events) {
  pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let the caller's read or write report the fault
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

Result<size_t> Pty::Read(char* buf, size_t n) {
  if (!Enter()) return size_t{0};
  Result<size_t> out = size_t{0};
  for (;;) {
    ssize_t r = read(master_, buf, n);
    if (r > 0) {
      out = static_cast<size_t>(r);
      break;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!PollFor(POLLIN)) break;
      continue;
    }
    // EIO: the last holder of the terminal's other side closed it.
    if (errno != EIO) out = SysErr("read pty");
    break;
  }
  Leave();
  return out;
}

Result<size_t> Pty::Write(std::string_view data) { return WriteSome(data, true); }

Result<size_t> Pty::TryWrite(std::string_view data) { return WriteSome(data, false); }

// wait: a full terminal is waited for; otherwise the write stops there and
// tells how much went in.
Result<size_t> Pty::WriteSome(std::string_view data, bool wait) {
  if (!Enter()) return Err("pty đã đóng");
  size_t done = 0;
  Result<size_t> out = size_t{0};
  while (done < data.size()) {
    ssize_t r = write(master_, data.data() + done, data.size() - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (!wait) break;
      if (!PollFor(POLLOUT)) {
        out = Err("pty đã đóng");
        break;
      }
      continue;
    }
    if (r >= 0) errno = EIO;
    out = SysErr("write pty");
    break;
  }
  Leave();
  if (!out.ok()) return out;
  return done;
}

Status Pty::Resize(uint16_t cols, uint16_t rows) {
  if (!Enter()) return Err("pty đã đóng");
  winsize ws{};
  ws.ws_row = static_cast<uint16_t>(ClampTermRows(rows));
  ws.ws_col = static_cast<uint16_t>(ClampTermCols(cols));
  Status st;
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) st = SysErr("TIOCSWINSZ");
  Leave();
  return st;
}

Result<ExitInfo> Pty::Wait() {
  std::lock_guard<std::mutex> l(waitMu_);
  if (reaped_) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(proc_.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r < 0) {
    exit_ = SysErr("wait");
  } else if (WIFSIGNALED(status)) {
    exit_ = ExitInfo{128 + WTERMSIG(status), WTERMSIG(status)};
  } else {
    exit_ = ExitInfo{WEXITSTATUS(status), 0};
  }
  return exit_;
}

Status Pty::Kill() {
  EnvMark mark;
  if (!treeMark_.empty()) mark = [m = treeMark_](std::string_view e) { return e == m; };
  return KillTrees({proc_}, mark);
}

Status Pty::Close() {
  std::unique_lock<std::mutex> l(mu_);
  if (closing_ || closed_) {
    idle_.wait(l, [&] { return closed_; });
    return closeResult_;
  }
  closing_ = true;
  uint64_t one = 1;
  ssize_t n = write(wake_, &one, sizeof one);
  (void)n;
  // Blocked readers and writers leave at once once woken; only then is the
  // descriptor released, so none of them ever acts on a reused number.
  idle_.wait(l, [&] { return inside_ == 0; });
  if (close(master_) != 0) closeResult_ = SysErr("close pty");
  close(wake_);
  master_ = wake_ = -1;
  closed_ = true;
  idle_.notify_all();
  return closeResult_;
}

}  // namespace juv::platform
