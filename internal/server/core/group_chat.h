// What agent chat shares with the features that use it: the target keys
// naming a conversation on one of the owner's machines, the group record,
// the group log entry, and the store of groups and their cloud log.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::server {

// ---------------------------------------------------------------------------
// Target keys: "<device id>:<conversation id>".

struct TargetKey {
  std::string device;
  int64_t conv = 0;
};
std::string agentChatTargetKey(std::string_view device, int64_t conv);
std::optional<TargetKey> parseAgentChatTargetKey(std::string_view key);
bool isAgentChatSpecialKey(std::string_view key);
bool isAgentChatConvKey(std::string_view key);
// A conversation key whose device part is thisDevice byte for byte.
bool isLocalTargetKey(std::string_view key, std::string_view thisDevice);
// One line: breaks become spaces, trimmed, at most max code points (0 or
// less: 80) and "…" when cut.
std::string agentChatTextSnippet(std::string_view text, int max);

// The trimmed lead key first, then each trimmed member once, blanks left out.
std::vector<std::string> uniqueAgentChatKeys(const std::vector<std::string>& members, std::string_view lead);

// ---------------------------------------------------------------------------
// Group records (settings document: modules → agent-chat → group_sessions)
// and entries of a group's cloud log.

struct GroupSession {
  std::string groupID;
  std::string leadKey;
  std::vector<std::string> members;
  int64_t sourceConversationID = 0;
  std::string password;
  bool primed = false;
  int64_t termMaxWords = 0;
  bool done = false;
  std::string leadPrimer, slavePrimer;
};

struct CloudChatLogEntry {
  int64_t id = 0;
  std::string groupID, sourceKey, targetKey, direction, prompt, result, status, jobID;
  int64_t requireLeadAnswer = 0;
  int64_t createdAt = 0;
};

// The groups and their log, offered by agent chat. Lookups read every
// failure as "not found"; loadGroupSessions tells the failure.
class GroupStore {
 public:
  virtual ~GroupStore() = default;
  virtual const std::string& device() const = 0;
  virtual Result<std::map<int64_t, GroupSession>> loadGroupSessions() = 0;
  virtual Status saveGroupSession(int64_t anchor, const GroupSession& g) = 0;
  virtual std::optional<GroupSession> groupSessionByAnchorConvID(int64_t anchor) = 0;
  virtual std::optional<GroupSession> groupSessionByGroupID(std::string_view id) = 0;
  // The group whose lead or member the key is.
  virtual std::optional<GroupSession> groupSessionByMemberKey(std::string_view key) = 0;
  virtual std::optional<int64_t> leadConvIDByGroupID(std::string_view id) = 0;
  virtual bool isGroupDone(std::string_view id) = 0;
  virtual Status setGroupDone(int64_t anchor, bool done, const std::string& token, const GroupSession& g) = 0;
  // Sets only the primed mark on the stored record (g when none is stored),
  // so fields another writer changed meanwhile are kept.
  virtual Status setGroupPrimed(int64_t anchor, const GroupSession& g) = 0;
  // The log's calls take the owner's access token; an append's failure is
  // not told.
  virtual void appendLog(const std::string& token, const std::string& groupID, const std::string& sourceKey,
                         const std::string& targetKey, int64_t requireLeadAnswer, const std::string& direction,
                         const std::string& prompt, const std::string& result, const std::string& status,
                         const std::string& jobID) = 0;
  virtual Result<std::vector<CloudChatLogEntry>> listLog(const std::string& token, const std::string& groupID,
                                                         int limit) = 0;
  // A task for a member on another machine, through the cloud with the
  // group's password.
  virtual Status sayInject(const std::string& token, const std::string& groupID, const std::string& from,
                           const std::string& to, const std::string& task, const std::string& password) = 0;
  // Tells the cloud the group's lead, members and password.
  virtual Status registerGroup(const std::string& token, const std::string& groupID, const std::string& leadKey,
                               const std::string& password, const std::vector<std::string>& members) = 0;
};

}  // namespace juv::server
