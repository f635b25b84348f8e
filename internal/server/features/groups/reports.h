// How a member reports a delegated job: a small sectioned text file in its
// working folder (a member on this machine) or an entry of the group's cloud
// log (a member elsewhere), and how the host finds and takes either.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/core/group_chat.h"

namespace juv::server {

// What the job's worker is handed.
struct DelegateReport {
  std::string fullReport;
  std::string shortReport;
  int64_t requireLeadAnswer = 0;
};

struct ReportFileContent {
  std::string groupID, taskID, shortText, fullText;
  int64_t requireLeadAnswer = 0;
  bool ended = false;
};

struct ReportFileField {
  std::string key, value;
};

// The job id with everything but ASCII letters, digits, '-' and '_' made '_'
// (one per code point).
std::string agentChatReportFileSafeID(std::string_view jobID);
// ".juv-report-<safe id>.txt": the name the member writes in its folder.
std::string agentChatReportFileRelName(std::string_view jobID);
// The folder joined with the relative name; without a folder, the file
// "juv-report-<safe id>.txt" in fallbackDir.
std::string agentChatReportFilePath(std::string_view jobID, std::string_view cwd, std::string_view fallbackDir);

std::optional<ReportFileField> parseReportFileField(std::string_view section);
ReportFileContent parseReportFileContent(std::string_view text);
bool isReportFileComplete(std::string_view text);

// The template a local member fills: only Short and Full change.
std::string delegateReportTemplate(std::string_view groupID, std::string_view jobID, int termMax);

// Largest report file the host reads.
inline constexpr int64_t kReportFileMax = 1 << 20;

// One read of a report file: never through a link, only a regular file of at
// most kReportFileMax bytes.
struct ReportFileRead {
  enum Kind { missing, unreadable, ok } kind = missing;
  std::string text;
  int64_t size = 0;
};
ReportFileRead readReportFile(const std::string& path);

// The poll memory a worker keeps between attempts.
struct ReportPollMemory {
  int64_t lastSize = -1;
  std::optional<std::chrono::steady_clock::time_point> stableSince;
};

// What an attempt needs besides the file: the job, the time, how long an
// unfinished file must stand still, and where the taken report is logged
// before the file goes.
struct ReportIngestJob {
  std::string groupID, jobID;
  std::chrono::steady_clock::time_point now;
  std::chrono::milliseconds stableFor{2000};
  std::function<void(const ReportFileContent&, const std::string& shortText)> logReport;
};
std::optional<DelegateReport> tryIngestReportFile(const std::string& path, ReportPollMemory& mem,
                                                  const ReportIngestJob& job);

// A remote member's report of the job in the log, first match in the log's order.
std::optional<DelegateReport> findDelegateReport(const std::vector<CloudChatLogEntry>& entries, std::string_view jobID,
                                                 std::string_view memberKey);
// The latest report of the job from anyone: greatest created_at, then id.
std::optional<CloudChatLogEntry> findLatestJobReport(const std::vector<CloudChatLogEntry>& entries,
                                                     std::string_view jobID);

}  // namespace juv::server
