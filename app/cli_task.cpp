// "juv task": a chat's side of the tasks handed to it (progress, result or
// failure, a task's record, the chat's list), and the turn-end report agent
// programs run as their stop hook ("task done [--hook]" without a task id).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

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

const char* const kDungTask =
    "Cách dùng:\n"
    "  juv task log <mã việc> \"vừa làm xong X, đang làm Y\"   báo tiến độ một dòng\n"
    "  juv task done <mã việc> [\"<toàn bộ kết quả>\"]       chốt việc xong\n"
    "  juv task fail <mã việc> [\"<lý do>\"]                 báo làm không được\n"
    "  juv task get <mã việc>                              xem việc và tiến độ\n"
    "  juv task list                                       các việc của cuộc chat này\n"
    "  juv task done                                       (stop hook) báo phiên đã xong\n";

int dungTask() {
  std::fputs(kDungTask, stderr);
  return 2;
}

// The words after the id, joined by blanks and trimmed.
std::string phanSau(const std::vector<std::string>& a, size_t from) {
  std::string out;
  for (size_t i = from; i < a.size(); ++i) {
    if (i > from) out += ' ';
    out += a[i];
  }
  return TrimSpace(out);
}

std::string convMoiTruong() {
  const char* conv = std::getenv("JUV_CONV_ID");
  return TrimSpace(conv ? conv : "");
}

}  // namespace

int cmdTask(const std::vector<std::string>& a) {
  if (a.size() >= 2 && a[1] == "done" && (a.size() < 3 || !laMaViec(a[2]))) return baoXongLuot(a);
  if (a.size() >= 2 && a[1] == "list")
    return agentCLIPrint(agentCLIDo("GET", "/api/tasks?conv=" + queryEscape(convMoiTruong())));
  if (a.size() < 3 || !laMaViec(a[2])) return dungTask();
  const std::string id = std::to_string(std::strtoll(TrimSpace(a[2]).c_str(), nullptr, 10));
  const std::string base = "/api/tasks/" + id;
  const std::string& sub = a[1];
  if (sub == "get") return agentCLIPrint(agentCLIDo("GET", base));
  const std::string text = phanSau(a, 3);
  if (sub == "log") {
    if (text.empty()) {
      std::fputs("Cách dùng: juv task log <mã việc> \"vừa làm xong X, đang làm Y\"\n", stderr);
      return 2;
    }
    return agentCLIPrint(agentCLIPostJSON(base + "/log", {{"message", text}, {"conv", convMoiTruong()}}));
  }
  if (sub == "done")
    return agentCLIPrint(agentCLIPostJSON(base + "/done", {{"result", text}, {"conv", convMoiTruong()}}));
  if (sub == "fail")
    return agentCLIPrint(agentCLIPostJSON(base + "/fail", {{"reason", text}, {"conv", convMoiTruong()}}));
  return dungTask();
}

}  // namespace juv::app
