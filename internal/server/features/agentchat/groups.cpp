// Group records in the owner's settings document, looked up afresh on every
// call: the document in the cloud is their only store.
#include <nlohmann/json.hpp>

#include "internal/agentspawn/redact.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/server/core/services.h"
#include "internal/server/features/agentchat/agentchat.h"

namespace juv::server {

namespace {

template <class T>
bool lay(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::optional<int64_t> khoaNeo(const std::string& k) {
  auto t = parseAgentChatTargetKey("x:" + k);
  if (!t || std::to_string(t->conv) != k) return std::nullopt;
  return t->conv;
}

}  // namespace

std::optional<GroupSession> groupSessionTu(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  GroupSession g;
  bool ok = lay(j, "group_id", g.groupID) && lay(j, "lead_key", g.leadKey) && lay(j, "members", g.members) &&
            lay(j, "source_conversation_id", g.sourceConversationID) && lay(j, "password", g.password) &&
            lay(j, "primed", g.primed) && lay(j, "term_max_words", g.termMaxWords) && lay(j, "done", g.done) &&
            lay(j, "lead_primer", g.leadPrimer) && lay(j, "slave_primer", g.slavePrimer);
  if (!ok) return std::nullopt;
  return g;
}

nlohmann::ordered_json groupSessionJSON(const GroupSession& g) {
  nlohmann::ordered_json j{{"group_id", g.groupID},
                           {"lead_key", g.leadKey},
                           {"members", g.members},
                           {"source_conversation_id", g.sourceConversationID}};
  if (!g.password.empty()) j["password"] = g.password;
  if (g.primed) j["primed"] = true;
  if (g.termMaxWords != 0) j["term_max_words"] = g.termMaxWords;
  if (g.done) j["done"] = true;
  if (!g.leadPrimer.empty()) j["lead_primer"] = g.leadPrimer;
  if (!g.slavePrimer.empty()) j["slave_primer"] = g.slavePrimer;
  return j;
}

std::map<int64_t, GroupSession> groupSessionsTu(const nlohmann::json& doc) {
  std::map<int64_t, GroupSession> out;
  if (!doc.is_object()) return out;
  auto m = doc.find("modules");
  if (m == doc.end() || !m->is_object()) return out;
  auto a = m->find("agent-chat");
  if (a == m->end() || !a->is_object()) return out;
  auto gs = a->find("group_sessions");
  if (gs == a->end() || !gs->is_object()) return out;
  for (auto& [k, v] : gs->items()) {
    auto id = khoaNeo(k);
    if (!id) continue;
    auto g = groupSessionTu(v);
    if (!g || g->groupID.empty()) continue;
    out[*id] = std::move(*g);
  }
  return out;
}

nlohmann::json& agentChatGroupSessionsMap(nlohmann::json& doc) {
  if (!doc.is_object()) doc = nlohmann::json::object();
  nlohmann::json* cur = &doc;
  for (const char* k : {"modules", "agent-chat", "group_sessions"}) {
    nlohmann::json& next = (*cur)[k];
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
  }
  return *cur;
}

AgentChat::AgentChat(Services& s, std::string device) : s_(s), device_(std::move(device)) {}

Result<std::map<int64_t, GroupSession>> AgentChat::loadGroupSessions() {
  auto t = auth::LoadToken();
  if (!t.ok()) return Error(t.error());
  if (TrimSpace(t->AccessToken).empty()) return Err(auth::kMsgNoToken);
  auto doc = auth::GetSettings(t->AccessToken);
  if (!doc.ok()) return Error(doc.error());
  if (doc->empty()) return std::map<int64_t, GroupSession>{};
  try {
    return groupSessionsTu(nlohmann::json::parse(*doc));
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("cấu hình trên máy chủ không đọc được: ") + auth::loiJSON(e.what()));
  }
}

Status AgentChat::saveGroupSession(int64_t anchor, const GroupSession& g) {
  auto st = s_.suaSettingsRoot([&](nlohmann::json& doc) -> auth::TrangThai {
    agentChatGroupSessionsMap(doc)[std::to_string(anchor)] = nlohmann::json::parse(groupSessionJSON(g).dump());
    return auth::OkTT();
  });
  if (!st.ok()) return Error(st.error());
  return Status::Ok();
}

std::optional<GroupSession> AgentChat::groupSessionByAnchorConvID(int64_t anchor) {
  auto all = loadGroupSessions();
  if (!all.ok()) return std::nullopt;
  auto it = all->find(anchor);
  if (it == all->end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> AgentChat::leadConvIDByGroupID(std::string_view id) {
  const std::string want = TrimSpace(id);
  if (want.empty()) return std::nullopt;
  auto all = loadGroupSessions();
  if (!all.ok()) return std::nullopt;
  for (auto& [anchor, g] : *all)
    if (g.groupID == want) return anchor;
  return std::nullopt;
}

std::optional<GroupSession> AgentChat::groupSessionByGroupID(std::string_view id) {
  const std::string want = TrimSpace(id);
  if (want.empty()) return std::nullopt;
  auto all = loadGroupSessions();
  if (!all.ok()) return std::nullopt;
  for (auto& [anchor, g] : *all)
    if (g.groupID == want) return g;
  return std::nullopt;
}

std::optional<GroupSession> AgentChat::groupSessionByMemberKey(std::string_view key) {
  const std::string want = TrimSpace(key);
  if (want.empty()) return std::nullopt;
  auto all = loadGroupSessions();
  if (!all.ok()) return std::nullopt;
  for (auto& [anchor, g] : *all) {
    if (TrimSpace(g.leadKey) == want) return g;
    for (const auto& k : uniqueAgentChatKeys(g.members, g.leadKey))
      if (k == want) return g;
  }
  return std::nullopt;
}

// A member key counts only when it names this machine: the same number on
// another machine is another chat.
std::string AgentChat::groupIDForConvID(int64_t conv) {
  auto all = loadGroupSessions();
  if (!all.ok()) return "";
  if (auto it = all->find(conv); it != all->end()) return it->second.groupID;
  for (auto& [anchor, g] : *all) {
    for (const auto& m : g.members) {
      auto k = parseAgentChatTargetKey(m);
      if (k && k->conv == conv && k->device == device_) return g.groupID;
    }
  }
  return "";
}

bool AgentChat::isGroupDone(std::string_view id) {
  auto g = groupSessionByGroupID(id);
  return g && g->done;
}

Status AgentChat::setGroupDone(int64_t anchor, bool done, const std::string& token, const GroupSession& g) {
  // The flag is changed inside the edit on the stored record, so a field
  // another writer changed meanwhile is kept.
  auto st = s_.suaSettingsRoot([&](nlohmann::json& doc) -> auth::TrangThai {
    nlohmann::json& gs = agentChatGroupSessionsMap(doc);
    const std::string k = std::to_string(anchor);
    std::optional<GroupSession> cur;
    if (auto it = gs.find(k); it != gs.end()) cur = groupSessionTu(*it);
    GroupSession rec = cur && !cur->groupID.empty() ? *cur : g;
    rec.done = done;
    gs[k] = nlohmann::json::parse(groupSessionJSON(rec).dump());
    return auth::OkTT();
  });
  if (!st.ok()) return Error(st.error());
  if (TrimSpace(token).empty()) return Status::Ok();
  return cloudSetGroupDone(token, g.groupID, done);
}

Status AgentChat::setGroupPrimed(int64_t anchor, const GroupSession& g) {
  // Only the mark changes inside the edit: a done switch made while a
  // kickoff ran survives its final save.
  auto st = s_.suaSettingsRoot([&](nlohmann::json& doc) -> auth::TrangThai {
    nlohmann::json& gs = agentChatGroupSessionsMap(doc);
    const std::string k = std::to_string(anchor);
    std::optional<GroupSession> cur;
    if (auto it = gs.find(k); it != gs.end()) cur = groupSessionTu(*it);
    GroupSession rec = cur && !cur->groupID.empty() ? *cur : g;
    rec.primed = true;
    gs[k] = nlohmann::json::parse(groupSessionJSON(rec).dump());
    return auth::OkTT();
  });
  if (!st.ok()) return Error(st.error());
  return Status::Ok();
}

std::optional<int64_t> AgentChat::localConvOfKey(const std::string& key) {
  if (!isLocalTargetKey(key, device_)) return std::nullopt;
  return parseAgentChatTargetKey(key)->conv;
}

void AgentChat::logAudit(int64_t conv, const std::string& prompt, const std::string& groupID,
                         const std::string& direction, const std::string& status) {
  std::string gid = TrimSpace(groupID);
  if (gid.empty()) gid = groupIDForConvID(conv);
  if (gid.empty()) return;
  auto t = auth::LoadToken();
  if (!t.ok() || TrimSpace(t->AccessToken).empty()) return;
  // The group's password and other secrets never reach the shared log.
  std::string text = prompt;
  if (auto g = groupSessionByGroupID(gid); g && !g->password.empty()) {
    for (size_t at; (at = text.find(g->password)) != std::string::npos;) text.replace(at, g->password.size(), "***");
  }
  text = agentspawn::CheBiMat(agentChatTextSnippet(text, 200));
  cloudAppendLogEx(t->AccessToken, gid, "__audit__", agentChatTargetKey(device_, conv), 0, direction, text, "", status,
                   "");
}

Status AgentChat::deliverRemoteTargetKeyPrompt(const std::string& key, const std::string& prompt) {
  auto t = auth::LoadToken();
  if (!t.ok() || TrimSpace(t->AccessToken).empty()) return Err("cần đăng nhập để giao tiếp máy khác");
  return shareChatCloudCreateDelivery(t->AccessToken, key, prompt);
}

}  // namespace juv::server
