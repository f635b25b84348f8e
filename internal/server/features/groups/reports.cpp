#include "internal/server/features/groups/reports.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/server/features/groups/say.h"

namespace juv::server {

namespace {

constexpr std::string_view kSep = "[~~]";

bool asciiSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

bool isReportEntry(const CloudChatLogEntry& e) { return e.direction == "report" || e.status == "report"; }

}  // namespace

std::string agentChatReportFileSafeID(std::string_view jobID) {
  const std::string id = TrimSpace(jobID);
  std::string out;
  for (size_t i = 0; i < id.size();) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out += asciiSafe(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One '_' for the whole encoded character.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t j = i + 1;
    while (j < id.size() && j < i + n && (static_cast<unsigned char>(id[j]) & 0xC0) == 0x80) ++j;
    out += '_';
    i = j;
  }
  return out;
}

std::string agentChatReportFileRelName(std::string_view jobID) {
  return fmt::format(".juv-report-{}.txt", agentChatReportFileSafeID(jobID));
}

std::string agentChatReportFilePath(std::string_view jobID, std::string_view cwd, std::string_view fallbackDir) {
  const std::string dir = TrimSpace(cwd);
  if (!dir.empty()) return (std::filesystem::path(dir) / agentChatReportFileRelName(jobID)).string();
  return (std::filesystem::path(std::string(fallbackDir)) /
          fmt::format("juv-report-{}.txt", agentChatReportFileSafeID(jobID)))
      .string();
}

std::optional<ReportFileField> parseReportFileField(std::string_view section) {
  const size_t eq = section.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return ReportFileField{ToLower(TrimSpace(section.substr(0, eq))), TrimSpace(section.substr(eq + 1))};
}

ReportFileContent parseReportFileContent(std::string_view text) {
  ReportFileContent out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t next = text.find(kSep, at);
    std::string_view raw = text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    const std::string sec = TrimSpace(raw);
    if (!sec.empty()) {
      if (ToLower(sec) == "end") {
        out.ended = true;
      } else if (auto f = parseReportFileField(sec)) {
        if (f->key == "groupid")
          out.groupID = f->value;
        else if (f->key == "taskid")
          out.taskID = f->value;
        else if (f->key == "short")
          out.shortText = f->value;
        else if (f->key == "full")
          out.fullText = f->value;
        else if (f->key == "requireleadanswer" || f->key == "require_lead_answer") {
          int64_t v = 0;
          if (parseDecimal(f->value, v)) out.requireLeadAnswer = v;
        }
      }
    }
    if (next == std::string_view::npos) break;
    at = next + kSep.size();
  }
  return out;
}

bool isReportFileComplete(std::string_view text) {
  if (TrimSpace(text).empty()) return false;
  ReportFileContent c = parseReportFileContent(text);
  return c.ended && (isSubstantiveReportResult(c.fullText) || isSubstantiveReportResult(c.shortText));
}

std::string delegateReportTemplate(std::string_view groupID, std::string_view jobID, int termMax) {
  return fmt::format(
      "Groupid={}\n[~~]\nTaskid={}\n[~~]\nShort=<tóm tắt ≤{} chữ, 1 dòng>\n[~~]\nFull=<báo cáo đầy đủ, nhiều dòng "
      "OK>\n[~~]\nEnd",
      groupID, jobID, termMax);
}

ReportFileRead readReportFile(const std::string& path) {
  ReportFileRead out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.kind = ReportFileRead::unreadable;
  // A link or anything but a plain file is never opened.
  if (!S_ISREG(st.st_mode) || st.st_size > kReportFileMax) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size > kReportFileMax) {
    ::close(fd);
    return out;
  }
  std::string text;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      ok = false;
      break;
    }
    if (k == 0) break;
    text.append(buf, static_cast<size_t>(k));
    if (static_cast<int64_t>(text.size()) > kReportFileMax) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return out;
  out.kind = ReportFileRead::ok;
  out.size = static_cast<int64_t>(fst.st_size);
  out.text = std::move(text);
  return out;
}

namespace {

bool fileMatchesJob(const ReportFileContent& c, const ReportIngestJob& job) {
  return c.taskID == job.jobID && (c.groupID.empty() || c.groupID == job.groupID) &&
         isSubstantiveReportResult(c.fullText);
}

// Removes the file only while the path still names the plain file that was read.
void removeReportFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlink(path.c_str());
}

}  // namespace

std::optional<DelegateReport> tryIngestReportFile(const std::string& path, ReportPollMemory& mem,
                                                  const ReportIngestJob& job) {
  ReportFileRead f = readReportFile(path);
  if (f.kind == ReportFileRead::missing) {
    mem.lastSize = -1;
    return std::nullopt;
  }
  if (f.kind == ReportFileRead::unreadable) return std::nullopt;
  if (!isReportFileComplete(f.text)) {
    const bool stable =
        f.size > 0 && f.size == mem.lastSize && mem.stableSince && job.now - *mem.stableSince >= job.stableFor;
    bool ready = stable && fileMatchesJob(parseReportFileContent(f.text), job);
    if (f.size != mem.lastSize) {
      mem.lastSize = f.size;
      mem.stableSince = job.now;
    }
    if (!ready) return std::nullopt;
  }
  ReportFileContent c = parseReportFileContent(f.text);
  if (!fileMatchesJob(c, job)) return std::nullopt;
  std::string shortText = c.shortText.empty() ? agentChatTextSnippet(c.fullText, 120) : c.shortText;
  if (job.logReport) job.logReport(c, shortText);
  removeReportFile(path);
  return DelegateReport{c.fullText, shortText, c.requireLeadAnswer};
}

std::optional<DelegateReport> findDelegateReport(const std::vector<CloudChatLogEntry>& entries, std::string_view jobID,
                                                 std::string_view memberKey) {
  const std::string job = TrimSpace(jobID), key = TrimSpace(memberKey);
  if (isAgentChatSpecialKey(key) || !isAgentChatConvKey(key)) return std::nullopt;
  for (const auto& e : entries) {
    if (TrimSpace(e.jobID) != job || TrimSpace(e.sourceKey) != key || !isReportEntry(e)) continue;
    const std::string result = TrimSpace(e.result);
    if (!isSubstantiveReportResult(result)) continue;
    std::string shortText = TrimSpace(e.prompt);
    if (shortText.empty()) shortText = agentChatTextSnippet(result, 120);
    return DelegateReport{result, shortText, e.requireLeadAnswer};
  }
  return std::nullopt;
}

std::optional<CloudChatLogEntry> findLatestJobReport(const std::vector<CloudChatLogEntry>& entries,
                                                     std::string_view jobID) {
  const std::string job = TrimSpace(jobID);
  std::optional<CloudChatLogEntry> best;
  for (const auto& e : entries) {
    if (TrimSpace(e.jobID) != job || !isReportEntry(e) || !isSubstantiveReportResult(TrimSpace(e.result))) continue;
    if (!best || e.createdAt > best->createdAt || (e.createdAt == best->createdAt && e.id > best->id)) best = e;
  }
  return best;
}

}  // namespace juv::server
