// Child programs over pipes: fork and exec with the pipe ends in place,
// a death signal tied to the host, and exit collection that never lets a
// process id be reused while a kill could still target it.
#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

namespace juv::platform {

namespace {

std::string Errno(const std::string& what, int e) { return what + ": " + std::strerror(e); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool Executable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string ExitText(const siginfo_t& si) {
  if (si.si_code == CLD_EXITED) {
    if (si.si_status == 0) return "";
    return "exit status " + std::to_string(si.si_status);
  }
  const char* name = sigabbrev_np(si.si_status);
  std::string sig = name ? name : std::to_string(si.si_status);
  if (sig == "KILL") return "signal: killed";
  if (sig == "TERM") return "signal: terminated";
  return "signal: " + sig;
}

}  // namespace

std::shared_ptr<Child> Child::Adopt(int pid, int in, int out, int err) {
  auto c = std::make_shared<Child>();
  c->pid_ = pid;
  c->in_ = in;
  c->out_ = out;
  c->err_ = err;
  return c;
}

Child::~Child() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

bool Child::WriteAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = in_;
  }
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void Child::CloseStdin() {
  std::lock_guard lk(mu_);
  CloseFd(in_);
}

long Child::ReadStdout(void* buf, size_t n) {
  for (;;) {
    ssize_t r = read(out_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long Child::ReadStderr(void* buf, size_t n) {
  for (;;) {
    ssize_t r = read(err_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

void Child::Kill() {
  std::lock_guard lk(mu_);
  if (!waited_ && pid_ > 0) kill(pid_, SIGKILL);
}

std::string Child::Wait() {
  // Wait for the end without collecting it, so a concurrent Kill still
  // targets this child and no process that reused its id.
  siginfo_t si{};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (waited_) return exit_;
    }
    std::memset(&si, 0, sizeof si);
    int r = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
    if (r == 0) break;
    if (errno == EINTR) continue;
    // Collected elsewhere (or never ours): nothing more can be known.
    std::lock_guard lk(mu_);
    if (!waited_) {
      waited_ = true;
      exit_ = Errno("wait", errno);
    }
    return exit_;
  }
  std::lock_guard lk(mu_);
  if (!waited_) {
    waitpid(pid_, nullptr, WNOHANG);
    waited_ = true;
    exit_ = ExitText(si);
  }
  return exit_;
}

namespace {

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Err("exec: tên chương trình rỗng");
  if (name.find('/') != std::string::npos) {
    if (Executable(name)) return name;
    return Err("exec: " + name + ": không tìm thấy");
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (Executable(full)) return full;
    start = end + 1;
  }
  return Err("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace

namespace {

// The kernel sends the death signal when the thread that forked the child
// ends, not the process: children that must die with the host are forked
// by one thread that lives as long as the host.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread outlives main
    return *s;
  }
  Result<std::shared_ptr<Child>> Run(std::function<Result<std::shared_ptr<Child>>()> fork) {
    auto job = std::make_shared<Job>();
    job->fork = std::move(fork);
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(job);
    }
    cv_.notify_all();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return job->result.has_value(); });
    return std::move(*job->result);
  }

 private:
  struct Job {
    std::function<Result<std::shared_ptr<Child>>()> fork;
    std::optional<Result<std::shared_ptr<Child>>> result;
  };
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::shared_ptr<Job> job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !jobs_.empty(); });
          job = jobs_.front();
          jobs_.pop_front();
        }
        auto r = job->fork();
        {
          std::lock_guard lk(mu_);
          job->result.emplace(std::move(r));
        }
        cv_.notify_all();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

Result<std::shared_ptr<Child>> Spawn(const ChildSpec& spec);

}  // namespace

Result<std::shared_ptr<Child>> StartChild(const ChildSpec& spec) {
  if (spec.dieWithHost) return Spawner::Get().Run([&spec] { return Spawn(spec); });
  return Spawn(spec);
}

namespace {

Result<std::shared_ptr<Child>> Spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) return Err("exec: không có lệnh");
  auto path = LookPath(spec.argv[0]);
  if (!path) return path.error();
  // A child that has gone away must not kill the host through SIGPIPE on
  // a later write; the host ignores it anyway, tests may not.
  static const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;

  // Everything the child needs is prepared before fork.
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = spec.env ? *spec.env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = *path;

  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1}, report[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {pin, pout, perr, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((spec.pipeStdin && pipe2(pin, O_CLOEXEC) != 0) || (spec.pipeStdout && pipe2(pout, O_CLOEXEC) != 0) ||
      (spec.pipeStderr && pipe2(perr, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return Err(Errno("pipe", e));
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t hostPid = getpid();
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (spec.dieWithHost) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != hostPid) _exit(127);  // the host ended before the prctl
    }
    dup2(spec.pipeStdin ? pin[0] : devnull, 0);
    dup2(spec.pipeStdout ? pout[1] : devnull, 1);
    dup2(spec.pipeStderr ? perr[1] : devnull, 2);
    // The report end moves to fd 3 (closed by a successful exec); nothing
    // else of the host (sockets, files) reaches the child.
    if (report[1] != 3) dup2(report[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    syscall(SYS_close_range, 4U, ~0U, 0U);
    if (spec.env) {
      execve(prog.c_str(), argv.data(), envp.data());
    } else {
      execv(prog.c_str(), argv.data());
    }
    int e = errno;
    ssize_t ignored = write(3, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  int forkErr = errno;
  if (devnull >= 0) close(devnull);
  CloseFd(report[1]);
  if (pid < 0) {
    closeAll();
    return Err(Errno("fork", forkErr));
  }
  // The report pipe closes on exec; a failed exec writes its errno first.
  int childErr = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    return Err(Errno("exec " + prog, childErr));
  }

  auto c = Child::Adopt(pid, pin[1], pout[0], perr[0]);
  pin[1] = pout[0] = perr[0] = -1;
  closeAll();
  return c;
}

}  // namespace

}  // namespace juv::platform
