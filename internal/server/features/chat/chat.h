// Messages between chats: an agent asks another chat for help with one call.
// A running chat of this machine gets the message typed in as a chat task
// and its answer is typed back into the sender (a long one as a file); a
// collaboration code goes through the cloud's remote-inject service; a chat
// of another machine goes to its paired chat through the cloud. Beside that:
// the running peers, the sent-message status and the invite codes.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/chat_tasks.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/remote_inject.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

// The text up to its first line break, trimmed, cut to n characters with "…".
std::string firstLine(const std::string& text, size_t n);
// A cloud refusal explained for the agent.
std::string giaiThichLoiMay(int status, const std::string& cloudText, const std::string& account);
// The guidance of a "cho-ghep" answer (the two machines must be paired first).
std::string huongDanGhep(const nlohmann::json& answer);
// The sent items of chat from (at most 10, ids cut to 16 bytes), whose id
// begins with id when it is given.
nlohmann::ordered_json locHopThuGui(const std::string& body, const std::string& from, const std::string& id);

class Chat final : public ChatReplies {
 public:
  Chat(Services& s, ChatTaskBook& tasks, ChatRelayParts& parts, TeamRights& teams, CodeWatch& codeWatch,
       RemoteInjects& remote = RemoteInjects::none());
  ~Chat() override;
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;
  void stop();

  void handleChat(httpd::ResponseWriter& w, httpd::Request& r);
  void handleChatPeers(httpd::ResponseWriter& w, httpd::Request& r);
  void handleChatTrangThai(httpd::ResponseWriter& w, httpd::Request& r);
  void handleChatInvite(httpd::ResponseWriter& w, httpd::Request& r);

  std::string chatReplyPayload(int64_t sender, int64_t target, const std::string& reply) override;
  Status startChatRelay(int64_t sender, int64_t target, const std::string& title, const std::string& prompt);
  void watchChatTask(std::stop_token st, const TaskTiming& timing, bool replyWanted, const ChatTask& task);
  std::string viSaoKhongGuiDuoc(int64_t target);
  std::string emailMayNay();

  struct Labels {
    std::string agent, machine, title;
  };
  Labels remotePromptLabels(int64_t conv);
  std::string convCwd(int64_t conv);
  // Removes the chat scripts older versions left in the configuration's bin.
  void ensureChatScript();

 private:
  bool running(int64_t conv);
  void forwardChatRemote(httpd::ResponseWriter& w, int64_t sender, const std::string& code, const std::string& prompt);
  void forwardChatGhepNoi(httpd::ResponseWriter& w, int64_t sender, int64_t target, const std::string& title,
                          const std::string& prompt);
  void localRoad(httpd::ResponseWriter& w, int64_t sender, int64_t target, const std::string& title,
                 const std::string& prompt);

  Services& s_;
  ChatTaskBook& tasks_;
  ChatRelayParts& parts_;
  TeamRights& teams_;
  CodeWatch& codeWatch_;
  RemoteInjects& remote_;
  safego::TaskGroup watches_;
};

}  // namespace juv::server
