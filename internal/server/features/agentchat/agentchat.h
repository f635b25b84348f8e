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
#include "internal/server/core/group_chat.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

// ---------------------------------------------------------------------------
// Group records (settings document: modules → agent-chat → group_sessions).

std::optional<GroupSession> groupSessionTu(const nlohmann::json& j);
nlohmann::ordered_json groupSessionJSON(const GroupSession& g);
// The records of a settings document; malformed keys, undecodable records and
// records without a group id are left out.
std::map<int64_t, GroupSession> groupSessionsTu(const nlohmann::json& doc);
// The group_sessions object of doc, made (and non-objects on the way
// replaced) when missing.
nlohmann::json& agentChatGroupSessionsMap(nlohmann::json& doc);

// ---------------------------------------------------------------------------
// Cloud client: each call takes the owner's access token first.

struct CloudReply {
  std::string body;
  int status = 0;
  std::optional<Error> err;  // transport
};
CloudReply agentChatCloudPost(const std::string& token, const std::string& path, const nlohmann::ordered_json& body);
CloudReply agentChatCloudGet(const std::string& token, const std::string& path);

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

class AgentChat final : public AgentChatLink, public GroupStore {
 public:
  // device: this machine's id.
  AgentChat(Services& s, std::string device);

  // GroupStore.
  Result<std::map<int64_t, GroupSession>> loadGroupSessions() override;
  Status saveGroupSession(int64_t anchor, const GroupSession& g) override;
  std::optional<GroupSession> groupSessionByAnchorConvID(int64_t anchor) override;
  std::optional<GroupSession> groupSessionByGroupID(std::string_view id) override;
  std::optional<int64_t> leadConvIDByGroupID(std::string_view id) override;
  bool isGroupDone(std::string_view id) override;
  Status setGroupDone(int64_t anchor, bool done, const std::string& token, const GroupSession& g) override;
  void appendLog(const std::string& token, const std::string& groupID, const std::string& sourceKey,
                 const std::string& targetKey, int64_t requireLeadAnswer, const std::string& direction,
                 const std::string& prompt, const std::string& result, const std::string& status,
                 const std::string& jobID) override {
    cloudAppendLogEx(token, groupID, sourceKey, targetKey, requireLeadAnswer, direction, prompt, result, status, jobID);
  }
  Result<std::vector<CloudChatLogEntry>> listLog(const std::string& token, const std::string& groupID,
                                                 int limit) override {
    return cloudListLog(token, groupID, limit);
  }
  Status sayInject(const std::string& token, const std::string& groupID, const std::string& from, const std::string& to,
                   const std::string& task, const std::string& password) override {
    return cloudSayInject(token, groupID, from, to, task, password);
  }
  Status registerGroup(const std::string& token, const std::string& groupID, const std::string& leadKey,
                       const std::string& password, const std::vector<std::string>& members) override {
    return cloudRegisterGroup(token, groupID, leadKey, password, members);
  }
  Status setGroupPrimed(int64_t anchor, const GroupSession& g) override;

  std::optional<GroupSession> groupSessionByMemberKey(std::string_view key) override;
  std::string groupIDForConvID(int64_t conv);

  // AgentChatLink.
  std::optional<int64_t> localConvOfKey(const std::string& key) override;
  void logAudit(int64_t conv, const std::string& prompt, const std::string& groupID, const std::string& direction,
                const std::string& status) override;
  Status deliverRemoteTargetKeyPrompt(const std::string& key, const std::string& prompt) override;

  const std::string& device() const override { return device_; }

 private:
  Services& s_;
  std::string device_;
};

}  // namespace juv::server
