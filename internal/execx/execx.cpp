#include "internal/execx/execx.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace juv::execx {

namespace {

std::atomic<GhiLoiFn> ghiLoi{nullptr};

// A faulty hook must never break the caller.
void baoLoi(const std::string& ten, const std::string& dir, const std::vector<std::string>& args,
            const std::string& err) {
  GhiLoiFn fn = ghiLoi.load();
  if (fn == nullptr) return;
  try {
    fn(ten, dir, args, err);
  } catch (...) {
  }
}

bool coDuongDan(const std::string& ten) {
  return ten.find('/') != std::string::npos || ten.find('\\') != std::string::npos;
}

std::string loiLookup(const std::string& ten, const std::string& text) {
  return fmt::format("exec: \"{}\": {}", ten, text);
}

bool chayDuoc(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string tenTinHieu(int sig) {
  std::string s = ::strsignal(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return "signal: " + s;
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// How often a run with a stop token looks at it while it waits.
constexpr int kStopCheckMs = 100;

int msUntil(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

void DatGhiLoi(GhiLoiFn fn) { ghiLoi.store(fn); }

Result<std::string> TimLenh(const std::string& ten) {
  if (ten.empty()) return Err(loiLookup(ten, "tên lệnh rỗng"));
  if (coDuongDan(ten)) {
    struct stat st {};
    if (::stat(ten.c_str(), &st) != 0) return Err(loiLookup(ten, std::strerror(errno)));
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return Err(loiLookup(ten, std::strerror(EACCES)));
    return ten;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // A relative entry would make the result depend on the current folder.
    if (dir.empty() || dir[0] != '/') continue;
    std::string cand = dir + "/" + ten;
    if (chayDuoc(cand)) return cand;
  }
  return Err(loiLookup(ten, "executable file not found in $PATH"));
}

Status KiemTra(const std::string& ten, const std::string& dir) {
  if (ten.empty()) return Err(loiLookup(ten, "tên lệnh rỗng"));
  if (!coDuongDan(ten)) {
    auto found = TimLenh(ten);
    if (!found.ok()) return found.error();
  } else {
    struct stat st {};
    if (::stat(ten.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Err(fmt::format("execx {}: là thư mục", ten));
    } else {
      std::string why = std::strerror(errno);
      if (!TimLenh(ten).ok()) return Err(fmt::format("execx {}: {}", ten, why));
    }
  }
  if (dir.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err(fmt::format("execx-dir {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("execx-dir {}: không phải thư mục", dir));
  return Status::Ok();
}

Cmd Lenh(const std::string& ten, std::vector<std::string> args, std::string dir) {
  Cmd c{ten, std::move(args), std::move(dir), ""};
  if (!coDuongDan(ten)) {
    auto found = TimLenh(ten);
    if (found.ok())
      c.path = *found;
    else
      c.err = found.error().msg;
  }
  return c;
}

Status KiemTraCmd(const Cmd* cmd) {
  if (cmd == nullptr) return Err("execx: cmd nil");
  if (!cmd->err.empty()) {
    baoLoi(cmd->path, cmd->dir, cmd->args, cmd->err);
    return Err(cmd->err);
  }
  Status st = KiemTra(cmd->path, cmd->dir);
  if (!st.ok()) baoLoi(cmd->path, cmd->dir, cmd->args, st.error().msg);
  return st;
}

KetQua Chay(std::chrono::milliseconds limit, bool combine, const std::string& dir, const std::string& ten,
            const std::vector<std::string>& args) {
  return ChayEnv(limit, combine, dir, ten, args, {});
}

KetQua ChayEnv(std::chrono::milliseconds limit, bool combine, const std::string& dir, const std::string& ten,
               const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  ChayOpts o;
  o.limit = limit;
  o.combine = combine;
  o.dir = dir;
  // The host's environment with the extra entries replacing same-named ones.
  if (!extraEnv.empty()) {
    auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view cur(*e);
      bool replaced = false;
      for (const auto& x : extraEnv) replaced = replaced || nameOf(x) == nameOf(cur);
      if (!replaced) env.emplace_back(cur);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    o.env = std::move(env);
  }
  KetQuaChay r = ChayVoi(ten, args, o);
  KetQua kq{std::move(r.out), std::move(r.status)};
  if (r.quaHan) kq.status = Err(fmt::format("{}: quá hạn {} ms, đã dừng", ten, o.limit.count()));
  return kq;
}

KetQuaChay ChayVoi(const std::string& ten, const std::vector<std::string>& args, const ChayOpts& o) {
  std::chrono::milliseconds limit = o.limit.count() <= 0 ? std::chrono::milliseconds(kHanMacDinh) : o.limit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string& dir = o.dir;
  KetQuaChay kq;

  if (Status st = KiemTra(ten, dir); !st.ok()) {
    baoLoi(ten, dir, args, st.error().msg);
    kq.status = st;
    kq.kiemLoi = true;
    return kq;
  }
  std::string path = ten;
  if (!coDuongDan(ten)) path = *TimLenh(ten);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    kq.status = Err(fmt::format("pipe: {}", std::strerror(errno)));
    return kq;
  }

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, fds[1], 1);
  if (o.combine)
    posix_spawn_file_actions_adddup2(&s.fa, fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, dir.c_str());
  // Its own process group, so the deadline can end everything it started;
  // the signal mask and ignored SIGPIPE of the host are not inherited.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &pipe);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ten.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  std::vector<char*> envp;
  char** env = environ;
  if (o.env) {
    envText = *o.env;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &s.fa, &s.attr, argv.data(), env);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    std::string err = fmt::format("fork/exec {}: {}", path, std::strerror(rc));
    if (rc == ENOENT) baoLoi(ten, dir, args, err);
    kq.status = rc == EACCES || rc == ENOEXEC ? Err(KindBiTuChoi, err) : Err(err);
    kq.batDauLoi = true;
    return kq;
  }
  if (o.onStart) o.onStart(static_cast<int>(pid));

  bool timedOut = false;
  char buf[8192];
  std::string line;
  bool lineTooLong = false;
  auto giveLines = [&](std::string_view chunk) {
    if (!o.onLine || lineTooLong) return;
    for (char c : chunk) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        o.onLine(line);
        line.clear();
        continue;
      }
      line.push_back(c);
      // A line over the cap ends the line reading; the run goes on.
      if (line.size() > o.maxLine) {
        lineTooLong = true;
        line.clear();
        return;
      }
    }
  };
  bool cancelled = false;
  for (;;) {
    if (o.stop.stop_requested()) {
      cancelled = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int left = msUntil(deadline);
    // Woken now and then to see a stop request.
    int n = ::poll(&p, 1, o.stop.stop_possible() ? std::min(left, kStopCheckMs) : left);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (msUntil(deadline) > 0) continue;
      timedOut = true;
      break;
    }
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    if (o.keep) kq.out.append(chunk);
    giveLines(chunk);
  }
  ::close(fds[0]);
  if (o.onLine && !lineTooLong && !line.empty()) o.onLine(line);

  int status = 0;
  while (!timedOut && !cancelled) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (msUntil(deadline) == 0) {
      timedOut = true;
      break;
    }
    if (o.stop.stop_requested()) {
      cancelled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timedOut || cancelled) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (cancelled) {
      kq.status = Err(fmt::format("{}: đã dừng theo yêu cầu", ten));
      return kq;
    }
    kq.quaHan = true;
    kq.status = Err(fmt::format("{}: quá hạn {} ms, đã dừng", ten, limit.count()));
    return kq;
  }
  if (WIFEXITED(status)) {
    kq.code = WEXITSTATUS(status);
    if (kq.code != 0) kq.status = Err(fmt::format("exit status {}", kq.code));
  } else if (WIFSIGNALED(status)) {
    kq.status = Err(tenTinHieu(WTERMSIG(status)));
  }
  return kq;
}

KetQua Ngan(const std::string& ten, const std::vector<std::string>& args) {
  return Chay(kHanMacDinh, true, "", ten, args);
}

KetQua Ra(const std::string& ten, const std::vector<std::string>& args) {
  return Chay(kHanMacDinh, false, "", ten, args);
}

}  // namespace juv::execx
