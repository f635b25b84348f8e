// Prompt history: every prompt that reaches a conversation through the host
// is stored in the cloud; the conversation list reads the history back for
// its previews through a short cache.
#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/jsonfield.h"
#include "internal/base/text.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/conversations/conversations.h"

namespace juv::server {

namespace {

int64_t projectCua(Services& s, int64_t conv) {
  if (!s.core) return 0;
  auto c = s.core->GetConversation(conv);
  return c.ok() ? c->ProjectID : 0;
}

}  // namespace

Result<int64_t> addPromptVoice(auth::CloudCore& c, int64_t project, int64_t conv, const std::string& agentID,
                               const std::string& text, const std::string& at, const nlohmann::json& source,
                               const std::string& listen) {
  nlohmann::ordered_json body{
      {"project_id", project}, {"conversation_id", conv}, {"agent_id", agentID}, {"prompt", text}, {"at", at}};
  if (!source.is_null() && !(source.is_object() && source.empty()) && !(source.is_string() && source.empty()))
    body["source"] = source;
  if (listen == "updates" || listen == "final") body["voice_chat"] = {{"v", 1}, {"listen", listen}};
  auto r = c.call("POST", "/api/app/prompts", body);
  if (!r.ok()) return Error(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return int64_t{0};
  return intOf(j, "id");
}

Result<int64_t> savePromptHistoryPJVoice(Services& s, int64_t project, int64_t conv, const std::string& agentID,
                                         const std::string& text, const std::string& listen,
                                         const nlohmann::json& source) {
  std::string t = TrimSpace(text);
  if (t.empty() || conv == 0) return int64_t{0};
  return addPromptVoice(s.cloud, project, conv, agentID, t, gioRFC3339(std::chrono::system_clock::now()), source,
                        listen);
}

Result<int64_t> savePromptHistory(Services& s, int64_t conv, const std::string& agentID, const std::string& text) {
  return savePromptHistoryPJVoice(s, projectCua(s, conv), conv, agentID, text, "", nullptr);
}

Result<int64_t> savePromptHistorySrc(Services& s, int64_t conv, const std::string& agentID, const std::string& text,
                                     const nlohmann::json& source) {
  return savePromptHistoryPJVoice(s, projectCua(s, conv), conv, agentID, text, "", source);
}

Result<int64_t> savePromptHistoryVoice(Services& s, int64_t conv, const std::string& agentID, const std::string& text,
                                       const std::string& listen) {
  return savePromptHistoryPJVoice(s, projectCua(s, conv), conv, agentID, text, listen, nullptr);
}

Result<std::vector<CloudPrompt>> Conversations::listPrompts() {
  std::lock_guard l(promptsMu_);
  if (promptsCo_ && std::chrono::steady_clock::now() - promptsLuc_ < std::chrono::seconds(15)) return prompts_;
  auto r = s.cloud.call("GET", "/api/app/prompts", std::nullopt);
  if (!r.ok()) return Error(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("phản hồi lịch sử prompt không đọc được");
  auto it = j.find("prompts");
  if (it == j.end() || !it->is_array()) {
    // Nothing usable: the next read asks again.
    promptsCo_ = false;
    return std::vector<CloudPrompt>{};
  }
  std::vector<CloudPrompt> list;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    list.push_back({intOf(e, "id"), intOf(e, "project_id"), intOf(e, "conversation_id"), textOf(e, "agent_id"),
                    textOf(e, "prompt"), textOf(e, "at")});
  }
  prompts_ = list;
  promptsLuc_ = std::chrono::steady_clock::now();
  promptsCo_ = true;
  return list;
}

void Conversations::handlePromptHistorySave(ResponseWriter& w, Request& r) {
  if (!soNguyen64(r.PathValue("pid"))) return writeError(w, 400, "project id không hợp lệ");
  if (!chanNguonLa(s, w, r)) return;
  auto body = docThanJSON(r);
  if (!body) return writeError(w, 400, "json không hợp lệ");
  auto ct = body->find("content");
  auto cv = body->find("conversation_id");
  if ((ct != body->end() && !ct->is_string() && !ct->is_null()) ||
      (cv != body->end() && !cv->is_number_integer() && !cv->is_null()))
    return writeError(w, 400, "json không hợp lệ");
  std::string content = ct != body->end() && ct->is_string() ? TrimSpace(ct->get<std::string>()) : "";
  int64_t conv = cv != body->end() && cv->is_number_integer() ? cv->get<int64_t>() : 0;
  if (content.empty() || conv == 0) return writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
  auto c = s.core->GetConversation(conv);
  std::string agent = c.ok() ? c->AgentID : "";
  auto saved = savePromptHistory(s, conv, agent, content);
  if (!saved.ok()) return writeError(w, 502, saved.error().msg);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace juv::server
