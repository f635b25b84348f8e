#include "app/instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/httpclient/httpclient.h"
#include "internal/logx/log.h"
#include "internal/server/server.h"
#include "internal/updater/version.h"
#include "platform/platform.h"

namespace juv::app {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool parsePositive(const std::string& s, long long* out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  *out = std::stoll(s);
  return *out > 0;
}

constexpr auto kProbeLimit = std::chrono::milliseconds(800);

// True only when the address is a loopback IPv4 one (a refusal there is
// immediate) whose port refuses a connection: no host can answer there, so
// the HTTP probe (whose client library takes a while to set itself up) is
// not needed.
bool refusesConnections(const std::string& baseURL) {
  constexpr std::string_view scheme = "http://";
  if (baseURL.rfind(scheme, 0) != 0) return false;
  std::string rest = baseURL.substr(scheme.size());
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int port = std::atoi(rest.c_str() + colon + 1);
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, rest.substr(0, colon).c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    return false;
  a.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

LockHolder lockRunning(const std::string& lockPath) {
  LockHolder h;
  auto content = readFile(lockPath);
  if (!content) return h;
  long long pid = 0;
  if (!parsePositive(TrimSpace(*content), &pid) || pid > INT32_MAX) return h;
  h.pid = static_cast<int>(pid);
  if (h.pid == platform::SelfPid() || !platform::ProcessAlive(h.pid)) return h;
  auto cmd = platform::ProcessCmdline(h.pid);
  h.holds = !cmd || ToLower(*cmd).find("juv") != std::string::npos;
  return h;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

bool claimSingleInstance(const std::string& dir, InstanceLock& lock) {
  std::string path = (std::filesystem::path(dir) / "app.lock").string();
  auto refuse = [&](int pid) {
    std::fprintf(stderr,
                 "⛔ Đã có một bản JUV đang chạy trên kho %s (tiến trình %d).\n"
                 "   Bản vừa gọi dùng CHUNG kho đó nên dừng lại: chạy chồng sẽ nhân đôi mọi phiên "
                 "agent.\n"
                 "   Muốn chạy song song một bản riêng: đặt XDG_CONFIG_HOME sang thư mục khác.\n",
                 dir.c_str(), pid);
    return false;
  };
  LockHolder h = lockRunning(path);
  if (h.holds) return refuse(h.pid);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The OS lock closes the gap of two hosts starting together; the pid in the
  // file is what the refusal names. Retry when the file was replaced between
  // opening and locking it, so the lock always sits on the file at the path.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) break;  // no writable directory: the claim still succeeds
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return refuse(lockRunning(path).pid);
    }
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) {
      ::close(fd);
      continue;
    }
    std::string pid = std::to_string(platform::SelfPid());
    if (::ftruncate(fd, 0) == 0) {
      ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
      (void)n;
    }
    lock.fd_ = fd;
    lock.path_ = path;
    return true;
  }
  lock.path_ = path;
  return true;
}

RunningHost probeRunningJUV(const std::string& baseURL) {
  RunningHost out;
  out.url = baseURL;
  if (refusesConnections(baseURL)) return out;
  httpclient::Request req;
  req.url = baseURL + "/api/ping";
  req.timeout = kProbeLimit;
  req.maxBody = 4096;
  auto res = httpclient::Do(req);
  if (!res.ok() || res->status != 200) return out;
  auto ping = nlohmann::json::parse(res->body, nullptr, false);
  if (ping.is_discarded() || !ping.is_object()) return out;
  auto juv = ping.find("juv");
  if (juv == ping.end() || !juv->is_boolean() || !juv->get<bool>()) return out;
  out.found = true;
  if (auto v = ping.find("version"); v != ping.end() && v->is_string()) {
    out.version = TrimSpace(v->get<std::string>());
    if (!out.version.empty()) return out;
  }
  // Older hosts say their version only in the add-on list.
  req.url = baseURL + "/api/plugins";
  req.maxBody = 65536;
  auto pl = httpclient::Do(req);
  if (pl.ok() && pl->status == 200) {
    auto list = nlohmann::json::parse(pl->body, nullptr, false);
    if (list.is_object()) {
      if (auto v = list.find("host_version"); v != list.end() && v->is_string())
        out.version = TrimSpace(v->get<std::string>());
    }
  }
  return out;
}

int readPortFile(const std::string& path) {
  auto content = readFile(path);
  if (!content) return 0;
  long long p = 0;
  if (!parsePositive(TrimSpace(*content), &p) || p > 65535) return 0;
  return static_cast<int>(p);
}

RunningHost findRunningJUV(const std::string& probeURL, const std::string& bindHost, const std::string& configDir) {
  RunningHost r = probeRunningJUV(probeURL);
  if (r.found) return r;
  if (configDir.empty()) return RunningHost{};
  int port = readPortFile((std::filesystem::path(configDir) / "cong").string());
  if (port == 0) return RunningHost{};
  std::vector<std::string> candidates{fmt::format("http://{}:{}", bindHost, port)};
  if (bindHost != "127.0.0.1") candidates.push_back(fmt::format("http://127.0.0.1:{}", port));
  for (const auto& c : candidates) {
    if (c == probeURL) continue;
    RunningHost h = probeRunningJUV(c);
    if (h.found) return h;
  }
  return RunningHost{};
}

bool isNumericSemver(const std::string& v) {
  std::string s = TrimSpace(v);
  if (s.empty()) return false;
  s = s.substr(0, s.find_first_of("-+"));
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

bool isNewerThanRunning(const std::string& running, const std::string& own) {
  if (!isNumericSemver(own)) return false;
  std::string r = TrimSpace(running);
  if (r.empty()) return true;
  return isNumericSemver(r) && updater::SemverCmp(r, own) < 0;
}

bool shutdownRunningJUV(const std::string& baseURL, const std::string& configDir, std::chrono::milliseconds limit) {
  httpclient::Request req;
  req.method = "POST";
  req.url = baseURL + "/api/shutdown";
  req.headers = {{"Content-Type", "application/json"}};
  // The running host stops only for its owner; the owner-only nonce file proves it.
  if (std::string nonce = server::docUINonce(); !nonce.empty()) req.headers.emplace_back("X-JUV-Caller", nonce);
  req.timeout = std::chrono::seconds(3);
  req.maxBody = 4096;
  auto res = httpclient::Do(req);
  if (!res.ok()) {
    logx::Printf("cảnh báo: gọi {}/api/shutdown lỗi: {}", baseURL, res.error().msg);
    return false;
  }
  if (res->status < 200 || res->status > 299) {
    logx::Printf("cảnh báo: {}/api/shutdown trả mã {}", baseURL, res->status);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string lockPath = configDir.empty() ? "" : (std::filesystem::path(configDir) / "app.lock").string();
  while (true) {
    bool up = probeRunningJUV(baseURL).found;
    if (!up && !lockPath.empty()) up = lockRunning(lockPath).holds;
    if (!up) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

void waitPreviousPIDIfNeeded() {
  const char* raw = std::getenv("JUV_WAIT_PID");
  std::string v = raw ? TrimSpace(raw) : "";
  ::unsetenv("JUV_WAIT_PID");
  long long pid = 0;
  if (v.empty() || !parsePositive(v, &pid) || pid > INT32_MAX || pid == platform::SelfPid()) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (platform::ProcessAlive(static_cast<int>(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace juv::app
