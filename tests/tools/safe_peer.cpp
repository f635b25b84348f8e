// Stands in for the host's side of the safe-mode channel in tests: opens
// the channel for a configuration directory, registers one command's
// process as a safe chat's agent, runs the command in the chat's working
// folder and exits with its status.
//
//   safe-peer --config C --conv V --agent A --cwd W [--user U] -- CMD…
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/sock.h"

namespace {

int dung(const char* msg) {
  std::fprintf(stderr, "safe-peer: %s\n", msg);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cfg, conv, agent, cwd, user;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return dung("thiếu giá trị");
    std::string* dst = a == "--config"  ? &cfg
                       : a == "--conv"  ? &conv
                       : a == "--agent" ? &agent
                       : a == "--cwd"   ? &cwd
                       : a == "--user"  ? &user
                                        : nullptr;
    if (dst == nullptr) return dung("cờ lạ");
    *dst = argv[++i];
  }
  if (i >= argc || cfg.empty()) return dung("cần --config C … -- CMD…");
  auto may = juv::safegate::NgheSock(cfg);
  if (!may.ok()) {
    std::fprintf(stderr, "safe-peer: %s\n", may.error().msg.c_str());
    return 1;
  }
  int p[2];
  if (pipe(p) != 0) return dung("pipe");
  const pid_t pid = fork();
  if (pid < 0) return dung("fork");
  if (pid == 0) {
    close(p[1]);
    char c;
    // Runs only once the parent has registered it.
    if (read(p[0], &c, 1) != 1) _exit(125);
    close(p[0]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(argv[i], argv + i);
    _exit(127);
  }
  close(p[0]);
  auto r = juv::safegate::DangKyPhien(pid, conv, agent, cwd, user);
  if (r.ok()) {
    auto dir = juv::safegate::ThuMucConv(cfg, conv);
    if (dir.ok()) (void)juv::safegate::GhiPhienBen(cfg, conv, agent, *dir, pid);
    (void)!write(p[1], "g", 1);
  } else {
    std::fprintf(stderr, "safe-peer: %s\n", r.error().msg.c_str());
  }
  close(p[1]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  (*may)->Dong();
  if (!r.ok()) return 1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}
