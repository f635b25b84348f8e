// Agent chat: the target keys that name a conversation on one of the owner's
// machines, the group records kept in the owner's settings document, and the
// client of the cloud's agent-chat and share-chat endpoints.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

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

// ---------------------------------------------------------------------------
// Group records (settings document: modules → agent-chat → group_sessions).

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
std::optional<GroupSession> groupSessionTu(const nlohmann::json& j);
nlohmann::ordered_json groupSessionJSON(const GroupSession& g);
// The records of a settings document; malformed keys, undecodable records and
// records without a group id are left out.
std::map<int64_t, GroupSession> groupSessionsTu(const nlohmann::json& doc);
// The group_sessions object of doc, made (and non-objects on the way
// replaced) when missing.
nlohmann::json& agentChatGroupSessionsMap(nlohmann::json& doc);
std::vector<std::string> uniqueAgentChatKeys(const std::vector<std::string>& members, std::string_view lead);

// ---------------------------------------------------------------------------
// Cloud client: each call takes the owner's access token first.

struct CloudReply {
  std::string body;
  int status = 0;
  std::optional<Error> err;  // transport
};
CloudReply agentChatCloudPost(const std::string& token, const std::string& path, const nlohmann::ordered_json& body);
CloudReply agentChatCloudGet(const std::string& token, const std::string& path);

struct CloudChatLogEntry {
  int64_t id = 0;
  std::string groupID, sourceKey, targetKey, direction, prompt, result, status, jobID;
  int64_t requireLeadAnswer = 0;
  int64_t createdAt = 0;
};
void cloudAppendLogEx(const std::string& token, const std::string& groupID, const std::string& sourceKey,
                      const std::string& targetKey, int64_t requireLeadAnswer, const std::string& direction,
                      const std::string& prompt, const std::string& result, const std::string& status,
                      const std::string& jobID);
Result<std::vector<CloudChatLogEntry>> cloudListLog(const std::string& token, const std::string& groupID, int limit);
Status cloudRegisterGroup(const std::string& token, const std::string& groupID, const std::string& leadKey,
                          const std::string& password, const std::vector<std::string>& members);
Status cloudSayInject(const std::string& token, const std::string& groupID, const std::string& from,
                      const std::string& to, const std::string& task, const std::string& password);
Status cloudSetGroupDone(const std::string& token, const std::string& groupID, bool done);
Status shareChatCloudCreateDelivery(const std::string& token, const std::string& targetKey, const std::string& prompt);

// ---------------------------------------------------------------------------

class AgentChat final : public AgentChatLink {
 public:
  // device: this machine's id.
  AgentChat(Services& s, std::string device);

  Result<std::map<int64_t, GroupSession>> loadGroupSessions();
  Status saveGroupSession(int64_t anchor, const GroupSession& g);
  std::optional<GroupSession> groupSessionByAnchorConvID(int64_t anchor);
  std::optional<GroupSession> groupSessionByGroupID(std::string_view id);
  std::optional<int64_t> leadConvIDByGroupID(std::string_view id);
  std::optional<GroupSession> groupSessionByMemberKey(std::string_view key);
  std::string groupIDForConvID(int64_t conv);
  bool isGroupDone(std::string_view id);
  Status setGroupDone(int64_t anchor, bool done, const std::string& token, const GroupSession& g);

  // AgentChatLink.
  std::optional<int64_t> localConvOfKey(const std::string& key) override;
  void logAudit(int64_t conv, const std::string& prompt, const std::string& groupID, const std::string& direction,
                const std::string& status) override;
  Status deliverRemoteTargetKeyPrompt(const std::string& key, const std::string& prompt) override;

  const std::string& device() const { return device_; }

 private:
  Services& s_;
  std::string device_;
};

}  // namespace juv::server
