// A group's start (every chat of this machine started and primed, the group
// registered with the cloud), its end and the abort of its current task, and
// the reminders a lead gets for a member's unanswered question.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/agentwrapper/wrapper.h"
#include "internal/auth/baseurl.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"
#include "internal/server/core/services.h"
#include "internal/server/features/groups/groups.h"
#include "internal/server/features/groups/groups_body.h"
#include "internal/server/features/groups/primers.h"
#include "internal/server/features/groups/say.h"

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;
using namespace groups_detail;

namespace {

constexpr const char* kAbortPrompt =
    "Toàn bộ task hiện tại ĐÃ BỊ YÊU CẦU NGỪNG NGAY để làm việc khác. Bỏ mọi việc đang dở; mọi yêu cầu tiếp theo xử "
    "lý MỚI HOÀN TOÀN.";
constexpr int kReminderLogWindow = 200;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::string Groups::convTitleForKey(const std::string& key) {
  auto t = parseAgentChatTargetKey(key);
  if (!t || !s_.core) return key;
  auto c = s_.core->GetConversation(t->conv);
  if (!c.ok()) return key;
  return c->Title;
}

std::string Groups::groupMemberPrimerForKickoff(const std::string& role, const std::string& memberKey,
                                                const std::vector<std::string>& members, const GroupSession& g) {
  const std::string& device = seams_.store->device();
  const std::string list =
      formatGroupSlaveList(g.leadKey, members, device, [this](const std::string& k) { return convTitleForKey(k); });
  std::string text = TrimSpace(role == "LEAD" ? g.leadPrimer : g.slavePrimer);
  if (text.empty()) {
    GroupPrimerURLs u;
    u.say = agentChatSayLocalURL(s_.localURL);
    u.delegate = agentChatDelegateLocalURL(s_.localURL);
    u.ping = agentChatPingLocalURL(s_.localURL);
    u.result = agentChatResultLocalURL(s_.localURL);
    u.done = agentChatDoneLocalURL(s_.localURL);
    u.cloudBase = auth::BaseURL();
    const int n = g.termMaxWords < 1 ? 30 : static_cast<int>(g.termMaxWords);
    text = buildGroupMemberPrimer(role, memberKey, g.leadKey, g.groupID, n, u, g.password, device);
  }
  return substituteGroupPrimerTokens(text, g.groupID, g.password, list);
}

void Groups::runGroupKickoff(const std::string& token, int64_t anchor, const GroupSession& g) {
  GroupStore& store = *seams_.store;
  const std::vector<std::string> members = uniqueAgentChatKeys(g.members, g.leadKey);
  for (const auto& key : members) {
    if (tasks_.Stopping()) return;
    if (!isLocalTargetKey(key, store.device())) continue;
    const int64_t conv = parseAgentChatTargetKey(key)->conv;
    const std::string role = key == TrimSpace(g.leadKey) ? "LEAD" : "SLAVE";
    if (!seams_.ops || !seams_.ops->ensureConvPTYStarted(conv).ok()) continue;
    (void)seams_.inject->injectConvPrompt(conv, groupMemberPrimerForKickoff(role, key, members, g), g.groupID,
                                          "primer");
  }
  if (!store.registerGroup(token, g.groupID, TrimSpace(g.leadKey), g.password, members).ok()) return;
  (void)store.setGroupPrimed(anchor, g);
}

void Groups::handleAgentChatGroupKickoff(ResponseWriter& w, Request& r) {
  // The owner's page, or an agent that passes the rights gate for every chat below.
  if (!s_.laChuMayGoi(r, nullptr) && !convCuaNguoiGoi(s_, r)) return tuChoiNguonLa(w);
  if (!s_.core) return writeError(w, 503, "core store chưa sẵn sàng");
  auto j = groupsDocThan(r);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string groupID = TrimSpace(b.str("group_id"));
  const std::string leadAsked = TrimSpace(b.str("lead_key"));
  const std::vector<std::string> membersAsked = b.list("members");
  const std::string leadPrimer = TrimSpace(b.str("lead_primer"));
  const std::string slavePrimer = TrimSpace(b.str("slave_primer"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (groupID.empty()) return writeError(w, 400, "thiếu group_id");
  GroupStore& store = *seams_.store;
  auto anchor = store.leadConvIDByGroupID(groupID);
  if (!anchor) return writeGroupNotFound(w, store, 400, "không tìm thấy nhóm");
  auto found = store.groupSessionByGroupID(groupID);
  if (!found) return writeGroupNotFound(w, store, 404, "không tìm thấy session nhóm");
  GroupSession g = *found;
  if (!leadAsked.empty()) g.leadKey = leadAsked;
  if (!membersAsked.empty()) g.members = uniqueAgentChatKeys(membersAsked, g.leadKey);
  g.leadPrimer = leadPrimer;
  g.slavePrimer = slavePrimer;
  if (TrimSpace(g.leadKey).empty() || g.members.empty()) return writeError(w, 400, "thiếu lead_key hoặc members");
  if (!isLocalTargetKey(g.leadKey, store.device())) return writeError(w, 400, "lead phải là cuộc chat local");
  if (!chanDichKey(w, r, g.leadKey)) return;
  for (const auto& m : g.members)
    if (!chanDichKey(w, r, m)) return;
  if (g.password.empty()) g.password = randomGroupPassword();
  if (g.password.empty()) return writeError(w, 502, "không lưu được group_sessions");
  if (Status st = store.saveGroupSession(*anchor, g); !st.ok()) {
    logx::Printf("agent-chat kickoff: lưu: {}", st.error().message());
    return writeError(w, 502, "không lưu được group_sessions");
  }
  if (Status st = setAgentChatTargets(*anchor, g.members); !st.ok())
    logx::Printf("agent-chat kickoff: inject targets: {}", st.error().message());
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  const int64_t a = *anchor;
  if (!tasks_.Go("agent-chat/group-kickoff", [this, token, a, g] { runGroupKickoff(token, a, g); }))
    return writeError(w, 503, "máy chủ đang dừng");
  writeJSON(
      w, 202,
      nlohmann::ordered_json{{"ok", true}, {"group_id", groupID}, {"message", "đang start PTY + tiêm primer nền"}});
}

// ---------------------------------------------------------------------------
// Done and abort.

std::vector<std::string> Groups::stopGroupSlaves(const GroupSession& g) {
  std::vector<std::string> stopped;
  const std::string lead = TrimSpace(g.leadKey);
  for (const auto& raw : g.members) {
    const std::string k = TrimSpace(raw);
    if (k.empty() || k == lead || !isLocalTargetKey(k, seams_.store->device())) continue;
    auto t = parseAgentChatTargetKey(k);
    if (!t) continue;
    bool ok = true;
    if (s_.agentParts.agents) {
      agentwrapper::ActRequest stop;
      stop.ConvKey = std::to_string(t->conv);
      auto out = s_.agentParts.agents->Do("", agentwrapper::kStop, &stop);
      ok = out.err.ok() || agentwrapper::IsNotRunning(out.err.error());
    }
    if (ok) stopped.push_back(k);
  }
  s_.broadcastPtySync();
  return stopped;
}

int Groups::restartRunningGroupMembers(const std::string& groupID, const GroupSession& g) {
  std::vector<std::string> keys{TrimSpace(g.leadKey)};
  for (const auto& k : uniqueAgentChatKeys(g.members, g.leadKey)) keys.push_back(TrimSpace(k));
  std::vector<std::string> seen;
  int n = 0;
  for (const auto& k : keys) {
    if (k.empty() || std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    if (!isLocalTargetKey(k, seams_.store->device())) continue;
    auto t = parseAgentChatTargetKey(k);
    if (!t || !convPTYRunning(t->conv)) continue;
    if (restartConvHardInject(t->conv, groupID, kAbortPrompt, "abort").ok()) ++n;
  }
  return n;
}

void Groups::handleAgentChatDone(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r)) return writeError(w, 403, "chỉ nhận từ localhost/tunnel");
  const bool owner = s_.laChuMayGoi(r, nullptr);
  const std::optional<int64_t> caller = owner ? std::nullopt : convCuaNguoiGoi(s_, r);
  if (!owner && !caller) return tuChoiNguonLa(w);
  auto j = groupsDocThan(r);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string groupID = TrimSpace(b.str("group_id"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (groupID.empty()) return writeError(w, 400, "thiếu group_id");
  GroupStore& store = *seams_.store;
  auto anchor = store.leadConvIDByGroupID(groupID);
  if (!anchor) return writeGroupNotFound(w, store, 404, "không tìm thấy nhóm");
  auto g = store.groupSessionByGroupID(groupID);
  if (!g) return writeGroupNotFound(w, store, 404, "không tìm thấy session nhóm");
  // Ending a group is its lead's call or the owner's.
  if (!owner && agentChatTargetKey(store.device(), *caller) != TrimSpace(g->leadKey))
    return writeError(w, 403, "nguồn gọi không được phép");
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  stopPendingDelegateJobs(token, groupID, "⛔ nhóm kết thúc — job dừng", "");
  if (Status st = store.setGroupDone(*anchor, true, token, *g); !st.ok())
    return writeError(w, 502, st.error().message());
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"stopped", stopGroupSlaves(*g)}});
}

void Groups::handleAgentChatAbort(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r)) return writeError(w, 403, "chỉ nhận từ localhost/tunnel");
  if (!s_.laChuMayGoi(r, nullptr) && !convCuaNguoiGoi(s_, r)) return tuChoiNguonLa(w);
  auto j = groupsDocThan(r);
  if (!j) return writeError(w, 400, "json không hợp lệ");
  GroupsBody b{*j};
  const std::string groupID = TrimSpace(b.str("group_id"));
  if (!b.ok) return writeError(w, 400, "json không hợp lệ");
  if (groupID.empty()) return writeError(w, 400, "thiếu group_id");
  GroupStore& store = *seams_.store;
  if (store.isGroupDone(groupID))
    return writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"ignored", true}, {"note", "group done"}});
  auto g = store.groupSessionByGroupID(groupID);
  if (!g) return writeGroupNotFound(w, store, 404, "không tìm thấy nhóm");
  std::vector<std::string> keys{g->leadKey};
  keys.insert(keys.end(), g->members.begin(), g->members.end());
  for (const auto& k : keys) {
    if (!isLocalTargetKey(k, store.device())) continue;
    if (!chanQuyenDoi(s_, *seams_.teams, w, r, parseAgentChatTargetKey(k)->conv, hdHuyLuot)) return;
  }
  const std::string token = groupsToken();
  if (token.empty()) return writeError(w, 401, "cần đăng nhập");
  stopPendingDelegateJobs(token, groupID, "⛔ task bị huỷ — job dừng", "");
  markGroupDelegateAborted(groupID);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"restarted", restartRunningGroupMembers(groupID, *g)}});
}

// ---------------------------------------------------------------------------
// Lead reminders.

void writeGroupNotFound(httpd::ResponseWriter& w, GroupStore& store, int status, const std::string& msg) {
  if (auto all = store.loadGroupSessions(); !all.ok())
    return writeError(w, 502, "không đọc được group_sessions: " + all.error().message());
  writeError(w, status, msg);
}

bool leadRepliedAfter(const std::vector<CloudChatLogEntry>& entries, const std::string& jobID,
                      const std::string& leadKey, const std::string& memberKey, int64_t after) {
  const std::string job = TrimSpace(jobID), lead = TrimSpace(leadKey), member = TrimSpace(memberKey);
  if (isAgentChatSpecialKey(lead) || isAgentChatSpecialKey(member)) return false;
  for (const auto& e : entries)
    if (e.createdAt > after && TrimSpace(e.jobID) == job && TrimSpace(e.sourceKey) == lead &&
        TrimSpace(e.targetKey) == member)
      return true;
  return false;
}

void Groups::startGroupLeadReminderLoop() {
  tasks_.Go("agent-chat/lead-reminder-loop", [this](std::stop_token st) {
    while (tasks_.Sleep(st, times_.reminderEvery))
      safego::Run("agent-chat/lead-reminder-tick", [this] { agentChatLeadReminderTick(); });
  });
}

void Groups::agentChatLeadReminderTick() {
  const std::string token = groupsToken();
  if (token.empty()) return;
  GroupStore& store = *seams_.store;
  auto all = store.loadGroupSessions();
  if (!all.ok()) return;
  const int64_t now = unixNow();
  for (const auto& [anchor, g] : *all) {
    const std::string lead = TrimSpace(g.leadKey);
    if (!isLocalTargetKey(lead, store.device()) || g.done) continue;
    auto log = store.listLog(token, g.groupID, kReminderLogWindow);
    if (!log.ok()) continue;
    for (const auto& e : *log) {
      if (e.requireLeadAnswer != 1 || (e.direction != "report" && e.status != "report")) continue;
      const std::string member = TrimSpace(e.sourceKey), job = TrimSpace(e.jobID), target = TrimSpace(e.targetKey);
      if (member.empty() || job.empty()) continue;
      if (isAgentChatSpecialKey(member) || isAgentChatSpecialKey(target) || !isAgentChatConvKey(member)) continue;
      if (target != lead || leadRepliedAfter(*log, job, lead, member, e.createdAt)) continue;
      if (now - e.createdAt < times_.reminderMinAge.count()) continue;
      {
        std::lock_guard l(reminderMu_);
        auto it = reminderLast_.find(job);
        if (it != reminderLast_.end() && now - it->second < times_.reminderGap.count()) continue;
      }
      std::string name = TrimSpace(convTitleForKey(member));
      if (name.empty()) name = member;
      std::string text = TrimSpace(e.prompt);
      if (text.empty()) text = agentChatTextSnippet(e.result, 80);
      const std::string msg = fmt::format("[Nhắc] Slave {} đang chờ bạn trả lời (job {}): {}", name, job, text);
      if (!seams_.inject->injectConvPrompt(anchor, msg, g.groupID, "reminder").ok()) continue;
      std::lock_guard l(reminderMu_);
      reminderLast_[job] = now;
    }
  }
}

}  // namespace juv::server
