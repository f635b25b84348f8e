#include "internal/agentwrapper/actlog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/config/config.h"

namespace juv::agentwrapper {

namespace {

constexpr size_t kReadWindow = 256 * 1024;
constexpr size_t kLineMax = 1 << 20;
constexpr size_t kTailKeep = 300;

std::mutex logMu;

void mkdirAll(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(path.substr(0, slash));
  ::mkdir(path.c_str(), 0755);
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The last n characters (UTF-8 code points) of s, or s when it has no more.
std::string lastChars(const std::string& s, size_t n, bool* cut) {
  size_t count = 0;
  size_t i = s.size();
  while (i > 0) {
    size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    if (count == n) {
      *cut = true;
      return s.substr(i);
    }
    ++count;
    i = j;
  }
  *cut = false;
  return s;
}

nlohmann::json recordForReport(const nlohmann::json& rec) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : rec.items()) {
    if (v.is_string()) {
      std::string t = cheText(v.get<std::string>());
      if (k == "tail") {
        bool cut = false;
        std::string last = lastChars(t, kTailKeep, &cut);
        if (cut) t = "\u2026" + last;
      }
      out[k] = t;
    } else if (v.is_array() || v.is_object()) {
      out[k] = cheText(v.dump());
    } else {
      out[k] = v;
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json actLogEntry::ToJSON() const {
  nlohmann::ordered_json j{{"at", At}, {"action", Action}};
  if (!AgentID.empty()) j["agent_id"] = AgentID;
  if (!ConvKey.empty()) j["conv_key"] = ConvKey;
  if (!Cwd.empty()) j["cwd"] = Cwd;
  if (!SessionID.empty()) j["session_id"] = SessionID;
  if (SafeMode) j["safe_mode"] = true;
  if (!Args.empty()) j["args"] = Args;
  if (!Resolved.empty()) j["resolved"] = Resolved;
  if (Count != 0) j["count"] = Count;
  j["ms"] = MS;
  if (!Err.empty()) j["err"] = Err;
  return j;
}

std::string ActLogPath() {
  auto dir = config::Dir();
  if (!dir.ok()) return "";
  return dir.value() + "/logs/juvagent.log";
}

std::string actLogTime() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string zone = "Z";
  if (off != 0) {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03d}{}", base, ms, zone);
}

void writeActLine(const std::string& path, const std::string& line) {
  std::lock_guard lock(logMu);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) mkdirAll(path.substr(0, slash));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kActLogMax) {
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)writeAll(fd, line + "\n");
  ::close(fd);
}

void logAct(actLogEntry e) {
  std::string path = ActLogPath();
  if (path.empty()) return;
  e.At = actLogTime();
  e.Args = cheText(e.Args);
  e.Cwd = cheText(e.Cwd);
  e.Err = cheText(e.Err);
  std::string line;
  try {
    line = e.ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return;
  }
  writeActLine(path, line);
}

nlohmann::json cheMap(const nlohmann::json& fields) {
  nlohmann::json out = nlohmann::json::object();
  if (!fields.is_object()) return out;
  for (const auto& [k, v] : fields.items()) {
    if (v.is_string()) {
      out[k] = cheText(v.get<std::string>());
    } else if (v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& x) { return x.is_string(); })) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& x : v) list.push_back(cheText(x.get<std::string>()));
      out[k] = std::move(list);
    } else {
      out[k] = v;
    }
  }
  return out;
}

void LogEvent(const std::string& action, const nlohmann::json& fields) {
  try {
    std::string path = ActLogPath();
    if (path.empty()) return;
    nlohmann::json rec = cheMap(fields);
    rec["at"] = actLogTime();
    rec["action"] = action;
    writeActLine(path, rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
    // Logging never disturbs the caller.
  }
}

std::vector<nlohmann::json> docGanDayTu(const std::string& path, size_t maxRecords, size_t maxBytes) {
  static const std::set<std::string> kKeep{"exit", "llm_loi", "start", "stop", "dang_xuat"};
  std::vector<nlohmann::json> out;
  std::ifstream f(path, std::ios::binary);
  if (!f) return out;
  f.seekg(0, std::ios::end);
  auto size = static_cast<size_t>(f.tellg());
  f.seekg(size > kReadWindow ? static_cast<std::streamoff>(size - kReadWindow) : 0, std::ios::beg);
  std::deque<nlohmann::json> kept;
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > kLineMax) break;
    auto rec = nlohmann::json::parse(line, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) continue;
    auto a = rec.find("action");
    if (a == rec.end() || !a->is_string() || !kKeep.count(a->get<std::string>())) continue;
    kept.push_back(recordForReport(rec));
    if (kept.size() > maxRecords) kept.pop_front();
  }
  nlohmann::json all = nlohmann::json::array();
  for (auto& r : kept) all.push_back(std::move(r));
  while (!all.empty() && all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > maxBytes) {
    all.erase(all.begin());
  }
  for (auto& r : all) out.push_back(std::move(r));
  return out;
}

std::vector<nlohmann::json> DocGanDay() {
  std::string path = ActLogPath();
  if (path.empty()) return {};
  return docGanDayTu(path, 40, 16384);
}

}  // namespace juv::agentwrapper
