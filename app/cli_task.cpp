// "juv task": the turn-end report agent programs run as their stop hook
// ("task done [--hook]" without a task id).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app/cli_client.h"
#include "app/cli_help.h"
#include "internal/base/text.h"

namespace juv::app {

namespace {

// The hook event an agent program writes on the hook's standard input.
constexpr size_t kHookPayloadLimit = 1 << 20;

bool laMaViec(const std::string& w) {
  std::string t = TrimSpace(w);
  if (t.empty() || t.size() > 18) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return std::strtoll(t.c_str(), nullptr, 10) > 0;
}

std::string docStdin(size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(0, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int baoXongLuot(const std::vector<std::string>& a) {
  const bool quiet = a.size() > 2 && a[2] == "--hook";
  if (quiet && codexNotifyLaPhu(a.back())) return 0;
  const char* conv = std::getenv("JUV_CONV_ID");
  std::string path = "/api/agent-task/stop?conv_id=" + queryEscape(TrimSpace(conv ? conv : ""));
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) path += "&cwd=" + queryEscape(cwd);
  std::string payload;
  if (!::isatty(0)) payload = docStdin(kHookPayloadLimit);
  auto r = TrimSpace(payload).empty() ? agentCLIDoMa("GET", path) : agentCLIDoMa("POST", path, payload);
  // An agent's hook never fails because of the host.
  if (quiet) return 0;
  if (!r.ok()) {
    std::fprintf(stderr, "task done: %s\n", r.error().msg.c_str());
    return 1;
  }
  std::puts("ok");
  return 0;
}

}  // namespace

int cmdTask(const std::vector<std::string>& a) {
  if (a.size() >= 2 && a[1] == "done" && (a.size() < 3 || !laMaViec(a[2]))) return baoXongLuot(a);
  std::fputs("❌ lệnh \"task\" chưa có trong bản này\n", stderr);
  return 1;
}

}  // namespace juv::app
