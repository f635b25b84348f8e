#include "internal/server/features/groups/groups.h"

#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/auth/cloudcore.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"
#include "internal/server/core/services.h"
#include "internal/server/features/groups/groups_body.h"
#include "internal/server/features/groups/primers.h"
#include "internal/server/features/groups/say.h"

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;
using namespace groups_detail;

namespace {

std::string groupsHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "server";
  std::string h = TrimSpace(buf);
  return h.empty() ? "server" : h;
}

}  // namespace

Groups::Groups(Services& s, GroupsSeams seams, GroupTimes times) : s_(s), seams_(seams), times_(times) {}

bool Groups::chanDichKey(ResponseWriter& w, const Request& r, const std::string& key) {
  if (!isLocalTargetKey(key, seams_.store->device())) return true;
  return chanQuyenDoi(s_, *seams_.teams, w, r, parseAgentChatTargetKey(key)->conv, hdTiem);
}

Status Groups::setAgentChatTargets(int64_t source, const std::vector<std::string>& keys) {
  std::vector<std::string> list;
  for (const auto& k : keys) {
    std::string t = TrimSpace(k);
    if (!isAgentChatConvKey(t)) continue;
    bool seen = false;
    for (const auto& o : list) seen = seen || o == t;
    if (!seen) list.push_back(std::move(t));
  }
  auto st = s_.suaSettingsRoot([&](nlohmann::json& doc) -> auth::TrangThai {
    if (!doc.is_object()) doc = nlohmann::json::object();
    nlohmann::json* cur = &doc;
    for (const char* k : {"modules", "agent-chat", "inject"}) {
      nlohmann::json& next = (*cur)[k];
      if (!next.is_object()) next = nlohmann::json::object();
      cur = &next;
    }
    (*cur)[std::to_string(source)] = list;
    return auth::OkTT();
  });
  if (!st.ok()) return Err(st.error().message());
  return Status::Ok();
}

void Groups::enrichConversationsGroupRole(std::vector<auth::Conversation>& list) {
  auto all = seams_.store->loadGroupSessions();
  if (!all.ok()) return;
  // Only members on this machine: the same number on another machine is
  // another chat.
  std::map<int64_t, const GroupSession*> members;
  for (const auto& [anchor, g] : *all) {
    for (const auto& m : g.members) {
      auto k = parseAgentChatTargetKey(m);
      if (!k || k->conv == anchor || k->device != seams_.store->device()) continue;
      members[k->conv] = &g;
    }
  }
  for (auto& c : list) {
    if (auto it = all->find(c.ID); it != all->end()) {
      c.IsGroup = true;
      c.GroupID = it->second.groupID;
      c.GroupRole = "lead";
    } else if (auto m = members.find(c.ID); m != members.end()) {
      c.GroupID = m->second->groupID;
      c.GroupRole = "member";
    }
  }
}

void Groups::handleAgentChatSend(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r)) return writeError(w, 403, "chỉ nhận từ localhost/tunnel");
  // Only the owner's UI or a chat's own agent may send: refused before the body is read.
  if (!s_.laChuMayGoi(r, nullptr) && !convCuaNguoiGoi(s_, r)) return tuChoiNguonLa(w);
  auto j = groupsDocThan(r);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string groupID = TrimSpace(b.str("group_id"));
  const std::string from = TrimSpace(b.str("from"));
  const std::string to = groupsFirst({b.str("to"), b.str("target_key"), b.str("to_conv")});
  const std::string type = normalizeSayType(b.str("type"));
  const std::string text = groupsFirst({b.str("full_report"), b.str("prompt"), b.str("payload")});
  std::string shortReport = b.str("short_report");
  const std::string jobID = TrimSpace(b.str("job_id"));
  const int64_t requireLead = b.num("require_lead_answer");
  (void)b.str("goi_y");
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (to.empty() || text.empty()) return writeError(w, 400, "thiếu to/target_key hoặc prompt/full_report");
  if (TrimSpace(shortReport).empty()) shortReport = agentChatTextSnippet(text, 120);
  GroupStore& store = *seams_.store;
  const std::string& device = store.device();

  if (groupID.empty()) {
    // A plain prompt: the caller is proven above, here or on another machine.
    if (!chanDichKey(w, r, to)) return;
    Status st = Status::Ok();
    if (auto conv = seams_.chat->localConvOfKey(to))
      st = seams_.inject->injectConvPrompt(*conv, text, "", "");
    else
      st = seams_.chat->deliverRemoteTargetKeyPrompt(to, text);
    if (!st.ok()) return writeError(w, 502, st.error().message());
    return writeJSON(w, 202, nlohmann::ordered_json{{"ok", true}, {"message", "đã tiêm prompt vào PTY"}});
  }

  if (store.isGroupDone(groupID))
    return writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"ignored", true}, {"note", "group done"}});
  if (from.empty()) return writeError(w, 400, "thiếu from/source_key");
  // An agent speaks only as itself; the owner's UI may speak for anyone.
  if (!s_.laChuMayGoi(r, nullptr)) {
    auto caller = convCuaNguoiGoi(s_, r);
    if (!caller || from != agentChatTargetKey(device, *caller)) {
      logx::Printf("agent-chat send: từ chối from={} (người gọi conv={})", from, caller ? *caller : 0);
      return writeError(w, 403, "nguồn gọi không được phép");
    }
  }
  if (auto e = validateGroupSay(type, from, to, jobID, text)) return writeError(w, 400, *e);
  const std::string token = groupsToken();
  if (type == "report" && !jobID.empty() && !token.empty()) {
    auto log = store.listLog(token, groupID, 200);
    if (log.ok() && findExistingGroupReport(*log, jobID, from))
      return writeJSON(w, 200,
                       nlohmann::ordered_json{
                           {"ok", true}, {"duplicate", true}, {"message", "report đã tồn tại cho job_id+source"}});
  }
  auto writeLog = [&] {
    if (token.empty()) return;
    store.appendLog(token, groupID, from, to, requireLead, type, shortReport, text, type, jobID);
  };
  if (isAgentChatSpecialKey(to)) {
    writeLog();
    return writeJSON(w, 202, nlohmann::ordered_json{{"ok", true}, {"message", "đã ghi log cloud (không tiêm PTY)"}});
  }
  if (!isLocalTargetKey(to, device)) return writeError(w, 400, "to phải là conv local trên máy này");
  auto g = store.groupSessionByGroupID(groupID);
  if (g && isJobReportToLead(type, to, jobID, g->leadKey)) {
    writeLog();
    return writeJSON(
        w, 202,
        nlohmann::ordered_json{{"ok", true}, {"message", "đã ghi log cloud (report job, không tiêm PTY lead)"}});
  }
  if (!chanDichKey(w, r, to)) return;
  Status st = seams_.inject->injectConvPrompt(parseAgentChatTargetKey(to)->conv, formatAgentChatPrompt(from, text),
                                              groupID, "send");
  if (!st.ok()) return writeError(w, 502, st.error().message());
  writeLog();
  writeJSON(w, 202, nlohmann::ordered_json{{"ok", true}, {"message", "đã tiêm PTY + ghi log cloud"}});
}

void Groups::handleAgentChatRunning(ResponseWriter& w, Request&) {
  nlohmann::ordered_json running = nlohmann::ordered_json::object();
  if (s_.sessionRunningIDs)
    for (const auto& id : s_.sessionRunningIDs()) running[id] = true;
  writeJSON(w, 200,
            nlohmann::ordered_json{
                {"local_device", {{"id", seams_.store->device()}, {"name", groupsHostName()}, {"online", true}}},
                {"running", running}});
}

void Groups::handleAgentChatGroupCreate(ResponseWriter& w, Request& r) {
  // Only the owner's own page defines groups.
  if (!s_.laChuMayGoi(r, nullptr)) return tuChoiNguonLa(w);
  if (!s_.core) return writeError(w, 503, "core store chưa sẵn sàng");
  auto j = groupsDocThan(r);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string lead = TrimSpace(b.str("lead_key"));
  const std::vector<std::string> asked = b.list("members");
  const std::string leadPrimer = TrimSpace(b.str("lead_primer"));
  const std::string slavePrimer = TrimSpace(b.str("slave_primer"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (lead.empty()) return writeError(w, 400, "thiếu lead_key");
  GroupStore& store = *seams_.store;
  if (!isLocalTargetKey(lead, store.device())) return writeError(w, 400, "lead phải là cuộc chat local");
  const int64_t anchor = parseAgentChatTargetKey(lead)->conv;
  auto conv = s_.core->GetConversation(anchor);
  if (!conv.ok()) return writeCoreErr(w, conv.error());
  // A document that cannot be read must not lead to a fresh id and password
  // written over the stored ones.
  auto all = store.loadGroupSessions();
  if (!all.ok()) {
    logx::Printf("agent-chat group create: {}", all.error().message());
    return writeError(w, 502, "cấu hình trên máy chủ không đọc được");
  }
  GroupSession g;
  if (auto it = all->find(anchor); it != all->end()) {
    g = it->second;
  } else {
    g.groupID = "grp-" + std::to_string(anchor) + "-" + std::to_string(static_cast<int64_t>(std::time(nullptr)));
  }
  g.leadKey = lead;
  g.members = uniqueAgentChatKeys(asked, lead);
  g.leadPrimer = leadPrimer;
  g.slavePrimer = slavePrimer;
  if (g.password.empty()) g.password = randomGroupPassword();
  if (g.password.empty()) return writeError(w, 502, "không lưu được group_sessions");
  if (Status st = store.saveGroupSession(anchor, g); !st.ok()) {
    logx::Printf("agent-chat group create: lưu: {}", st.error().message());
    return writeError(w, 502, "không lưu được group_sessions");
  }
  if (Status st = setAgentChatTargets(anchor, g.members); !st.ok())
    logx::Printf("agent-chat group create: inject targets: {}", st.error().message());
  writeJSON(w, 201,
            nlohmann::ordered_json{
                {"ok", true}, {"conversation_id", anchor}, {"project_id", conv->ProjectID}, {"group_id", g.groupID}});
}

void Groups::handleAgentChatGroupSay(ResponseWriter& w, Request& r) {
  if (!s_.core) return writeError(w, 503, "core store chưa sẵn sàng");
  // A caller nobody can prove is refused before the body is read.
  if (!s_.laChuMayGoi(r, nullptr) && !convCuaNguoiGoi(s_, r)) return tuChoiNguonLa(w);
  auto j = groupsDocThan(r);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string groupID = TrimSpace(b.str("group_id"));
  const std::string prompt = TrimSpace(b.str("prompt"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (groupID.empty() || prompt.empty()) return writeError(w, 400, "thiếu group_id hoặc prompt");
  GroupStore& store = *seams_.store;
  auto anchor = store.leadConvIDByGroupID(groupID);
  auto g = store.groupSessionByGroupID(groupID);
  if (!anchor || !g) return writeGroupNotFound(w, store, 404, "không tìm thấy nhóm");
  const std::string lead = TrimSpace(g->leadKey);
  if (lead.empty()) return writeError(w, 400, "chưa chọn lead — cấu hình trong Config");
  auto key = parseAgentChatTargetKey(lead);
  if (!key) return writeError(w, 400, "lead_key không hợp lệ");
  if (!chanQuyenDoi(s_, *seams_.teams, w, r, key->conv, hdTiem)) return;
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  if (g->done) {
    if (Status st = store.setGroupDone(*anchor, false, token, *g); !st.ok())
      return writeError(w, 502, "không mở lại nhóm: " + st.error().message());
  }
  store.appendLog(token, groupID, "__user__", lead, 0, "user", prompt, "", "sent", "");
  Status st = seams_.inject->injectConvPrompt(key->conv, formatAgentChatPrompt("__user__", prompt), groupID, "user");
  if (!st.ok()) return writeError(w, 502, st.error().message());
  writeJSON(w, 202, nlohmann::ordered_json{{"ok", true}, {"message", "đã tiêm prompt vào PTY lead"}});
}

void Groups::handleAgentChatLogAppend(ResponseWriter& w, Request& r) {
  if (!s_.laChuMayGoi(r, nullptr)) return tuChoiNguonLa(w);
  auto j = groupsDocThan(r);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string groupID = b.str("group_id");
  const std::string prompt = b.str("prompt");
  std::string source = TrimSpace(b.str("source_key"));
  const std::string target = TrimSpace(b.str("target_key"));
  std::string direction = TrimSpace(b.str("direction"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (TrimSpace(groupID).empty() || TrimSpace(prompt).empty()) return writeError(w, 400, "thiếu group_id hoặc prompt");
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  if (source.empty()) source = agentChatTargetKey(seams_.store->device(), 0);
  if (direction.empty()) direction = "composer";
  seams_.store->appendLog(token, groupID, source, target, 0, direction, prompt, "", "composer", "");
  writeJSON(w, 201, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace juv::server
