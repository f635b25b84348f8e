// Group chats: the owner makes a group of a lead chat and members, writes to
// it through the lead and logs composer lines; agents post group messages
// and reports to one send endpoint, which also takes plain prompts to any
// chat key. Chat lists get the groups' lead and member marks.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/group_chat.h"
#include "internal/server/core/seams.h"
#include "internal/server/features/groups/delegate.h"
#include "internal/server/features/groups/reports.h"

namespace juv::server {

class Services;
struct Call;

// Whether the lead wrote to the member about the job after the time (unix s).
bool leadRepliedAfter(const std::vector<CloudChatLogEntry>& entries, const std::string& jobID,
                      const std::string& leadKey, const std::string& memberKey, int64_t after);

// Answers a group lookup that found nothing: 502 when the groups could not
// be read at all, so a failed cloud read is never told as a missing group;
// otherwise status and msg.
void writeGroupNotFound(httpd::ResponseWriter& w, GroupStore& store, int status, const std::string& msg);

struct GroupsSeams {
  GroupStore* store = nullptr;
  AgentChatLink* chat = &AgentChatLink::none();
  ConvInjector* inject = nullptr;
  TeamRights* teams = &TeamRights::none();
  GroupConvOps* ops = nullptr;
};

class Groups final : public ListEnrichment {
 public:
  Groups(Services& s, GroupsSeams seams, GroupTimes times = groupTimesFromEnv());
  ~Groups() override;
  // Ends the delegate workers; later jobs are refused.
  void stop();

  void handleAgentChatSend(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatRunning(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatGroupCreate(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatGroupSay(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatLogAppend(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatDelegate(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatPing(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatResult(httpd::ResponseWriter& w, httpd::Request& r);

  // Removes the group's pending jobs, logging each as stopped when token and
  // shortText are given; their workers end at their next poll.
  int stopPendingDelegateJobs(const std::string& token, const std::string& groupID, const std::string& shortText,
                              const std::string& fullText);
  void markGroupDelegateAborted(const std::string& groupID);
  void clearGroupDelegateAborted(const std::string& groupID);
  bool isGroupDelegateAborted(const std::string& groupID);
  // Stops the chat's agent, starts it again and types the prompt.
  Status restartConvHardInject(int64_t conv, const std::string& groupID, const std::string& prompt,
                               const std::string& reason);
  // The member's chat title, or the key.
  std::string delegateSlaveLabel(const std::string& key);

  // Kickoff: every chat of this machine started and primed, lead first.
  void handleAgentChatGroupKickoff(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatDone(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatAbort(httpd::ResponseWriter& w, httpd::Request& r);
  std::string groupMemberPrimerForKickoff(const std::string& role, const std::string& memberKey,
                                          const std::vector<std::string>& members, const GroupSession& g);
  void runGroupKickoff(const std::string& token, int64_t anchor, const GroupSession& g);
  // The members of this machine stopped (the lead never); the keys stopped.
  std::vector<std::string> stopGroupSlaves(const GroupSession& g);
  int restartRunningGroupMembers(const std::string& groupID, const GroupSession& g);
  // The title of the conversation with the key's number (the key when it
  // cannot be read); may be empty.
  std::string convTitleForKey(const std::string& key);

  // Reminds leads of members' questions every 30 s while the host runs.
  void startGroupLeadReminderLoop();
  void agentChatLeadReminderTick();

  // The chats a conversation may write to: target keys, trimmed, once each.
  Status setAgentChatTargets(int64_t source, const std::vector<std::string>& keys);
  // The rights gate for typing into the chat a key names on this machine;
  // other keys pass. False when the 403 has been written.
  bool chanDichKey(httpd::ResponseWriter& w, const httpd::Request& r, const std::string& key);

  // Lead and member marks.
  void enrichConversationsGroupRole(std::vector<auth::Conversation>& list);

  // ListEnrichment: only the group marks are this feature's.
  void group(std::vector<auth::Conversation>& list) override { enrichConversationsGroupRole(list); }
  void remoteInject(std::vector<auth::Conversation>&) override {}
  void timer(std::vector<auth::Conversation>&) override {}
  void ghepNoi(std::vector<auth::Conversation>&) override {}

 private:
  enum class WaitEnd { report, died, timedOut, ended };
  struct WaitOutcome {
    WaitEnd end = WaitEnd::ended;
    DelegateReport report;
  };
  void runDelegateWorker(std::stop_token st, const std::string& token, const DelegateJob& job);
  WaitOutcome waitDelegateJob(std::stop_token st, const std::string& token, const DelegateJob& job);
  void injectDelegatePendingNudgeToLead(const DelegateJob& job);
  bool convPTYRunning(int64_t conv);
  std::string resolveAgentChatSlaveCwd(int64_t conv);
  // Where a report is polled for a member without a folder: a 0700 folder
  // of the configuration directory.
  std::string reportFallbackDir();

  Services& s_;
  GroupsSeams seams_;
  GroupTimes times_;
  DelegateJobs jobs_;
  std::mutex reminderMu_;
  std::map<std::string, int64_t> reminderLast_;  // job id → unix seconds of its last reminder
  safego::TaskGroup tasks_;                      // last: its workers are joined first
};

}  // namespace juv::server
