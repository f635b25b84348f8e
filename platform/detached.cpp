// Programs that outlive the host, and finding this user's copies of one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/readfile.h"

namespace juv::platform {

namespace {

std::string CanonicalOr(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : c.string();
}

std::string ExeOf(int pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> ArgvOf(int pid) {
  std::vector<std::string> out;
  auto raw = detail::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return out;
  std::string cur;
  for (char c : *raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The socket inodes listening on port, from the kernel's TCP tables.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> out;
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, "%04X", port & 0xFFFF);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = detail::ReadWholeFile(table);
    if (!text) continue;
    std::istringstream in(*text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (st != "0A") continue;  // LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos || (port != 0 && local.substr(colon + 1) != hexPort)) continue;
      out.insert(inode);
    }
  }
  return out;
}

}  // namespace

Result<int> StartDetached(const DetachedSpec& spec) {
  if (spec.program.find('/') == std::string::npos) return Err("cần đường dẫn chương trình: " + spec.program);
  // Everything the child needs is prepared before fork.
  std::vector<std::string> args;
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = spec.env;
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int log = spec.logPath.empty() ? -1 : open(spec.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    if (devnull >= 0) close(devnull);
    if (log >= 0) close(log);
    return Err(std::string("pipe: ") + std::strerror(e));
  }
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    dup2(devnull, 0);
    dup2(log >= 0 ? log : devnull, 1);
    dup2(log >= 0 ? log : devnull, 2);
    if (report[1] != 3) dup2(report[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    syscall(SYS_close_range, 4U, ~0U, 0U);
    if (dir && chdir(dir) != 0) {
      int e = errno;
      ssize_t ignored = write(3, &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = write(3, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  int forkErr = errno;
  if (devnull >= 0) close(devnull);
  if (log >= 0) close(log);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Err(std::string("fork: ") + std::strerror(forkErr));
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Err("exec " + spec.program + ": " + std::strerror(childErr));
  }
  return static_cast<int>(pid);
}

std::vector<int> OwnProcessesRunning(const std::string& program) {
  std::vector<int> out;
  const std::string want = CanonicalOr(program);
  const uid_t me = getuid();
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    struct stat st {};
    if (stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != me) continue;
    if (!ProcessAlive(static_cast<int>(pid))) continue;
    bool runs = CanonicalOr(ExeOf(static_cast<int>(pid))) == want;
    if (!runs) {
      // A script: the kernel runs its interpreter with the script's path next.
      auto argv = ArgvOf(static_cast<int>(pid));
      runs = argv.size() >= 2 && !argv[1].empty() && argv[1][0] == '/' && CanonicalOr(argv[1]) == want;
    }
    if (runs) out.push_back(static_cast<int>(pid));
  }
  closedir(d);
  return out;
}

std::vector<std::string> ProcessArgv(int pid) { return ArgvOf(pid); }

std::vector<int> ListeningOn(const std::vector<int>& pids, int port) {
  std::vector<int> out;
  auto inodes = ListeningInodes(port);
  if (inodes.empty()) return out;
  for (int pid : pids) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[128];
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string link(buf, static_cast<size_t>(n));
      // "socket:[12345]"
      if (link.rfind("socket:[", 0) == 0 && link.back() == ']' && inodes.count(link.substr(8, link.size() - 9))) {
        found = true;
        break;
      }
    }
    closedir(d);
    if (found) out.push_back(pid);
  }
  return out;
}

bool EndProcess(int pid, int graceMs) {
  if (pid <= 0 || !ProcessAlive(pid)) return true;
  if (kill(pid, SIGTERM) != 0) return !ProcessAlive(pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(pid, SIGKILL);
  for (int i = 0; i < 40 && ProcessAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return !ProcessAlive(pid);
}

}  // namespace juv::platform
