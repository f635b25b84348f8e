// Start-up of the host: from exec to the first 200 answer of GET /api/ping
// on 127.0.0.1, against a reference measured in the same run: the same
// program started for `--version` (loading, static set-up and exit, none of
// the host's start-up). Each run has a fresh HOME and a free port, and the
// cloud address points at a loopback port where nothing answers. Each run
// also starts the host a second time in the HOME of its first start (the
// built-in add-ons installed, the configuration folder made), as a user's
// every later start does.
// Usage: start_bench [runs=10] [path of juv=the juv beside this program]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "start_bench: %s\n", why.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Die(std::string("free port: ") + std::strerror(errno));
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The program with its own HOME, nothing of the caller's session that would
// change what it does, output thrown away.
pid_t Spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& home) {
  pid_t pid = ::fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid > 0) return pid;
  ::setsid();
  for (const char* v : {"XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("JUV_NO_TRAY", "1", 1);
  ::setenv("JUV_SERVER_URL", "http://127.0.0.1:9", 1);  // discard port: nothing answers
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  if (::chdir(home.c_str()) != 0) ::_exit(127);
  ::freopen("/dev/null", "r", stdin);
  ::freopen("/dev/null", "w", stdout);
  ::freopen("/dev/null", "w", stderr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(bin.c_str(), argv.data());
  ::_exit(127);
}

// One GET /api/ping on a new connection; true on a 200 answer.
bool Ping(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64];
      size_t got = 0;
      while (got < 12) {
        ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ok = got >= 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0;
    }
  }
  ::close(fd);
  return ok;
}

std::string TempHome() {
  char tmpl[] = "/tmp/juv-start-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die(std::string("mkdtemp: ") + std::strerror(errno));
  return tmpl;
}

int WaitExit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// Exec to the first answer of /api/ping, then a stop signal and the exit.
double HostStart(const std::string& bin, const std::string& home) {
  int port = FreePort();
  auto t0 = Clock::now();
  pid_t pid = Spawn(bin, {"-no-browser", "-host", "127.0.0.1", "-port", std::to_string(port)}, home);
  const auto deadline = t0 + std::chrono::seconds(30);
  while (!Ping(port)) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) Die("juv ended before it answered /api/ping");
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      WaitExit(pid);
      Die("juv did not answer /api/ping within 30 s");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  double ms = Ms(Clock::now() - t0);
  ::kill(pid, SIGTERM);
  WaitExit(pid);
  return ms;
}

// Exec to exit of `juv --version`.
double VersionRun(const std::string& bin) {
  std::string home = TempHome();
  auto t0 = Clock::now();
  int st = WaitExit(Spawn(bin, {"--version"}, home));
  double ms = Ms(Clock::now() - t0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die("juv --version failed");
  std::filesystem::remove_all(home);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Absolute: each run starts in its own HOME.
  std::string bin = std::filesystem::absolute(argc > 2 ? std::filesystem::path(argv[2])
                                                       : std::filesystem::path(argv[0]).parent_path() / "juv")
                        .lexically_normal()
                        .string();
  if (::access(bin.c_str(), X_OK) != 0) Die(bin + " is not a program");
  std::vector<double> host, again, ref;
  // Taken in turns, so a change of the machine's load reaches both.
  for (int i = 0; i < runs; ++i) {
    ref.push_back(VersionRun(bin));
    std::string home = TempHome();
    host.push_back(HostStart(bin, home));
    again.push_back(HostStart(bin, home));
    std::filesystem::remove_all(home);
  }
  double la[3] = {0, 0, 0};
  if (::getloadavg(la, 3) < 0) la[0] = -1;
  double h = Median(host), r = Median(ref);
  std::printf("start_bench %d runs of %s, %u cores, load %.1f\n", runs, bin.c_str(),
              std::thread::hardware_concurrency(), la[0]);
  std::printf(
      "start to /api/ping answering: median %.1f ms (min %.1f, max %.1f); the same program's --version: median "
      "%.1f ms; ratio start/--version %.1f\n",
      h, *std::min_element(host.begin(), host.end()), *std::max_element(host.begin(), host.end()), r, h / r);
  const double a = Median(again);
  std::printf("a later start in the same configuration folder: median %.1f ms (min %.1f, max %.1f); ratio %.1f\n", a,
              *std::min_element(again.begin(), again.end()), *std::max_element(again.begin(), again.end()), a / r);
  return 0;
}
