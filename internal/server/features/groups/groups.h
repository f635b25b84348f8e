// Group chats: the owner makes a group of a lead chat and members, writes to
// it through the lead and logs composer lines; agents post group messages
// and reports to one send endpoint, which also takes plain prompts to any
// chat key. Chat lists get the groups' lead and member marks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/server/core/group_chat.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;
struct Call;

struct GroupsSeams {
  GroupStore* store = nullptr;
  AgentChatLink* chat = &AgentChatLink::none();
  ConvInjector* inject = nullptr;
  TeamRights* teams = &TeamRights::none();
};

class Groups final : public ListEnrichment {
 public:
  Groups(Services& s, GroupsSeams seams);

  void handleAgentChatSend(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatRunning(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatGroupCreate(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatGroupSay(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentChatLogAppend(httpd::ResponseWriter& w, httpd::Request& r);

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
  Services& s_;
  GroupsSeams seams_;
};

}  // namespace juv::server
