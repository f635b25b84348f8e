// Which account served a proxied call: the proxy's debug log names the
// account file beside the call's trace id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "pkg/cpa/manager.h"

namespace juv::cpa {

namespace {

constexpr off_t kTailBytes = 262144;
constexpr size_t kTailLineMax = 1u << 20;
constexpr size_t kTailLines = 400;
constexpr std::chrono::seconds kJournalLimit{15};

std::string trimTrace(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// The account file name (without ".json") a log line names, if any.
std::optional<std::string> authFileOf(const std::string& line) {
  static const std::regex re(R"(auth_file=(\S+?)\.json)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return m[1].str();
}

std::optional<std::string> timTrong(const std::vector<std::string>& lines, const std::string& id) {
  const std::string tag = "[" + id + "]";
  for (const auto& line : lines) {
    if (line.find(tag) == std::string::npos || line.find("auth_file=") == std::string::npos) continue;
    if (auto name = authFileOf(line)) {
      std::string n = *name;
      if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".off") == 0) n.resize(n.size() - 4);
      return emailOf(n);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string emailOf(const std::string& name) {
  std::string s = name;
  if (auto dash = s.find('-'); dash != std::string::npos && dash != 0) s = s.substr(dash + 1);
  if (s.size() >= 5 && s.compare(s.size() - 5, 5, "-free") == 0) s.resize(s.size() - 5);
  if (s.size() > 9 && s[8] == '-' &&
      std::all_of(s.begin(), s.begin() + 8, [](unsigned char c) { return std::isxdigit(c); }))
    s = s.substr(9);
  return s;
}

std::string emailOfFile(const std::string& file) {
  std::string s = file;
  if (s.size() >= 5 && s.compare(s.size() - 5, 5, ".json") == 0) s.resize(s.size() - 5);
  return emailOf(s);
}

std::string traceShort(const std::string& trace) {
  std::string t = trimTrace(trace);
  auto dash = t.rfind('-');
  if (dash == std::string::npos || dash + 1 == t.size()) return t;
  return t.substr(dash + 1);
}

std::vector<std::string> tailFile(const std::string& path, size_t n) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  std::string data(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t got = ::pread(fd, data.data(), data.size(), from);
  ::close(fd);
  if (got < 0) return out;
  data.resize(static_cast<size_t>(got));
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    size_t len = (end == std::string::npos ? data.size() : end) - start;
    if (len > kTailLineMax) break;
    std::string line = data.substr(start, len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<long>(n));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> journalLines() {
  std::vector<std::string> out;
  if (!execx::TimLenh("journalctl").ok()) return out;
  for (const auto& args : {std::vector<std::string>{"--user", "-u", kUnitName, "-n", "300", "--no-pager", "-o", "cat"},
                           std::vector<std::string>{"-u", "cpa", "-n", "300", "--no-pager", "-o", "cat"}}) {
    execx::KetQua k = execx::Chay(kJournalLimit, false, "", "journalctl", args);
    if (!k.status.ok() || k.out.empty()) continue;
    std::string text = k.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  return out;
}

std::string servedAccount(const std::string& trace) {
  const std::string id = traceShort(trace);
  if (id.empty()) return "";
  if (auto a = timTrong(tailFile(cpaLogPath(), kTailLines), id)) return *a;
  if (auto a = timTrong(journalLines(), id)) return *a;
  return "";
}

bool Manager::ensureCPADebug() {
  auto raw = fsx::DocFile(cpaConfig());
  if (!raw.ok()) return false;
  auto at = raw->find("debug: false");
  if (at == std::string::npos) return false;
  std::string text = *raw;
  text.replace(at, 12, "debug: true # Keppo cần log này để biết acc nào vừa trả lời");
  return fsx::GhiChac(cpaConfig(), text, 0600).ok();
}

}  // namespace juv::cpa
