// Group delegation: the lead hands a task to a member, a worker per job waits
// for the member's report, nudges the lead while it waits and types the
// outcome into the lead; the process-wide job table and aborted groups.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace juv::server {

// Every wait of the groups' background work, in one place tests shorten.
struct GroupTimes {
  std::chrono::milliseconds delegateLimit{std::chrono::minutes(20)};
  std::chrono::milliseconds nudgeEvery{std::chrono::seconds(180)};
  std::chrono::milliseconds poll{std::chrono::seconds(2)};
  std::chrono::milliseconds stableFor{std::chrono::seconds(2)};
  std::chrono::milliseconds reminderEvery{std::chrono::seconds(30)};
  std::chrono::seconds reminderMinAge{60};
  std::chrono::seconds reminderGap{60};
};
// The defaults, with JUV_DELEGATE_LIMIT_MS, JUV_DELEGATE_NUDGE_MS and
// JUV_LEAD_REMINDER_MS (milliseconds, 1 to 3600000) for tests.
GroupTimes groupTimesFromEnv();

struct DelegateJob {
  std::string groupID, jobID, leadKey, slaveKey, task, cwd;
  int termMax = 30;
  std::chrono::steady_clock::time_point createdAt{};
};

// The job table and the aborted groups; records are copied in and out.
class DelegateJobs {
 public:
  void put(const DelegateJob& j);
  std::optional<DelegateJob> get(const std::string& id);
  void remove(const std::string& id);
  std::vector<DelegateJob> ofGroup(const std::string& groupID);
  // The first job of the group whose member is slaveKey; "" when none.
  std::string pendingFor(const std::string& groupID, const std::string& slaveKey);

  void markAborted(const std::string& groupID);
  void clearAborted(const std::string& groupID);
  bool isAborted(const std::string& groupID);

 private:
  std::mutex mu_;
  std::map<std::string, DelegateJob> jobs_;
  std::set<std::string> aborted_;
};

// "job-<unix seconds>-<12 hex>"; "" when no random bytes could be had.
std::string genAgentChatJobID();

std::string agentChatDelegateLocalURL(const std::string& localURL);
std::string agentChatPingLocalURL(const std::string& localURL);
std::string agentChatResultLocalURL(const std::string& localURL);

std::string buildSlaveReportCurl(const std::string& sayURL, const std::string& groupID, const std::string& memberKey,
                                 const std::string& leadKey, const std::string& jobID, int termMax);
std::string buildDelegateSlaveInjectPrompt(const std::string& jobID, const std::string& task,
                                           const std::string& groupID, const std::string& leadKey, int termMax,
                                           const std::string& memberKey, bool memberLocal, const std::string& sayURL);
std::string delegateResultSuccessLine(const std::string& jobID, const std::string& label, const std::string& shortText,
                                      int termMax);
std::string delegateDiedLine(const std::string& jobID, const std::string& label);
std::string delegateTimeoutLine(const std::string& jobID);
std::string delegatePendingNudgeLine(const std::string& pingURL, const std::string& memberKey);
std::string buildDelegateSlavePingPrompt(const std::string& jobID);

}  // namespace juv::server
