// Peers, sent-message status and invites, and the chat's remote-access
// settings in the owner's settings document.
#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/auth/client.h"
#include "internal/auth/cloudcore.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/chat/chat.h"

namespace juv::server {

namespace {

void loiPeers(httpd::ResponseWriter& w, int status, const std::string& msg) {
  writeJSON(w, status, nlohmann::ordered_json{{"ok", false}, {"error", msg}});
}

nlohmann::json& convsCuaSettings(nlohmann::json& doc) {
  if (!doc.is_object()) doc = nlohmann::json::object();
  nlohmann::json* cur = &doc;
  for (const char* k : {"modules", "agent-chat", "conversations"}) {
    nlohmann::json& next = (*cur)[k];
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
  }
  return *cur;
}

// The owner's settings document; an empty one when the cloud has none.
Result<nlohmann::json> docSettingsChat() {
  auto t = auth::LoadToken();
  if (!t.ok()) return Error(t.error());
  if (TrimSpace(t->AccessToken).empty()) return Err(auth::kMsgNoToken);
  auto doc = auth::GetSettings(t->AccessToken);
  if (!doc.ok()) return Error(doc.error());
  if (doc->empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*doc, nullptr, false);
  if (j.is_discarded()) return Err("cấu hình trên máy chủ không đọc được");
  return j;
}

const nlohmann::json* convsDoc(const nlohmann::json& doc) {
  const nlohmann::json* cur = &doc;
  for (const char* k : {"modules", "agent-chat", "conversations"}) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur->is_object() ? cur : nullptr;
}

}  // namespace

Result<RemoteInjectConfig> Chat::getRemoteInjectConfig(int64_t conv) {
  auto doc = docSettingsChat();
  if (!doc.ok()) return doc.error();
  const nlohmann::json* convs = convsDoc(*doc);
  if (!convs) return RemoteInjectConfig{};
  auto it = convs->find(std::to_string(conv));
  if (it == convs->end()) return RemoteInjectConfig{};
  return remoteInjectConfigFromJSON(*it);
}

Status Chat::setRemoteInjectConfig(int64_t conv, RemoteInjectConfig c) {
  normalizeRemoteInjectConfig(c);
  auto st = s_.suaSettingsRoot([&](nlohmann::json& doc) -> auth::TrangThai {
    convsCuaSettings(doc)[std::to_string(conv)] = nlohmann::json::parse(remoteInjectConfigJSON(c).dump());
    return auth::OkTT();
  });
  if (!st.ok()) return Error(st.error());
  return Status::Ok();
}

Result<std::pair<std::string, std::optional<std::vector<std::string>>>> Chat::cloudRegisterRemoteRelay(
    int64_t conv, const std::vector<std::string>& collab, int64_t maxWaitSec, bool enabled) {
  const Labels l = remotePromptLabels(conv);
  std::string project;
  if (s_.core) {
    if (auto c = s_.core->GetConversation(conv); c.ok())
      if (auto p = s_.core->GetProject(c->ProjectID); p.ok()) project = p->Name;
  }
  nlohmann::ordered_json body{{"conv_id", std::to_string(conv)},
                              {"collab", collab},
                              {"max_wait_sec", maxWaitSec > 0 ? maxWaitSec : 1800},
                              {"enabled", enabled},
                              {"device_name", l.machine},
                              {"agent_label", l.agent},
                              {"conv_title", l.title},
                              {"project_name", project}};
  auto a = s_.cloud.callRaw("POST", "/api/app/remote-relay/register", body);
  if (a.err) return Err(a.err->msg);
  if (a.status < 200 || a.status > 299) return Err(fmt::format("register HTTP {}", a.status));
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  std::string token;
  std::optional<std::vector<std::string>> got;
  if (j.is_object()) {
    if (auto it = j.find("token"); it != j.end() && it->is_string()) token = it->get<std::string>();
    if (auto it = j.find("collab"); it != j.end() && it->is_array()) {
      got.emplace();
      for (const auto& e : *it)
        if (e.is_string()) got->push_back(e.get<std::string>());
    }
  }
  return std::make_pair(token, got);
}

int64_t Chat::findLocalConvByRelayToken(const std::string& token) {
  const std::string want = TrimSpace(token);
  if (want.empty()) return 0;
  auto doc = docSettingsChat();
  if (!doc.ok()) return 0;
  const nlohmann::json* convs = convsDoc(*doc);
  if (!convs) return 0;
  for (const auto& [k, v] : convs->items()) {
    RemoteInjectConfig c = remoteInjectConfigFromJSON(v);
    const std::string have = TrimSpace(c.relayToken);
    if (have.empty() || have != want) continue;
    if (auto id = parseRemoteInjectConvID(k); id.ok()) return *id;
  }
  return 0;
}

Chat::Labels Chat::remotePromptLabels(int64_t conv) {
  Labels l{"Agent", serverHostName(), "cuộc chat"};
  if (!s_.core) return l;
  auto c = s_.core->GetConversation(conv);
  if (!c.ok()) return l;
  if (auto a = TrimSpace(c->AgentID); !a.empty()) l.agent = a;
  if (auto t = TrimSpace(c->Title); !t.empty()) l.title = t;
  return l;
}

std::string Chat::convCwd(int64_t conv) {
  if (auto d = parts_.convSpawnCwd(conv); !TrimSpace(d).empty()) return d;
  if (!s_.core) return "";
  auto c = s_.core->GetConversation(conv);
  if (!c.ok()) return "";
  auto p = s_.core->GetProject(c->ProjectID);
  return p.ok() ? p->Cwd : "";
}

void Chat::ensureChatScript() {
  auto d = config::Dir();
  if (!d.ok()) return;
  for (const char* n : {"chat.sh", "chat.ps1", "chat.cmd"}) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(*d) / "bin" / n, ec);
  }
}

void Chat::handleChatPeers(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!isLoopbackRequest(r)) return loiPeers(w, 403, "chỉ nhận từ localhost");
  // The list names the owner's chats: a chat's key or the owner's nonce.
  if (!s_.nguoiGoiCoChungMinh(r)) return tuChoiNguonLa(w);
  if (!s_.core) return loiPeers(w, 502, "không đọc được danh sách dự án");
  auto projects = s_.core->ListProjects();
  if (!projects.ok()) return loiPeers(w, 502, "không đọc được danh sách dự án");
  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  for (const auto& p : *projects) {
    auto convs = s_.core->ListConversations(p.ID);
    if (!convs.ok()) continue;
    for (const auto& c : *convs) {
      if (!running(c.ID)) continue;
      peers.push_back({{"conv_id", c.ID},
                       {"title", c.Title},
                       {"agent_id", c.AgentID},
                       {"running", true},
                       {"project_id", p.ID},
                       {"project_name", p.Name}});
    }
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"peers", std::move(peers)}});
}

void Chat::handleChatTrangThai(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!isLoopbackRequest(r)) return loiPeers(w, 403, "chỉ nhận từ localhost");
  if (!s_.nguoiGoiCoChungMinh(r)) return tuChoiNguonLa(w);
  const std::string from = TrimSpace(r.Query("from")), id = TrimSpace(r.Query("id"));
  auto t = auth::LoadToken();
  if (!t.ok() || TrimSpace(t->AccessToken).empty()) return loiPeers(w, 401, "máy này chưa đăng nhập Xivor");
  auto a = auth::appAPIWithDevice("GET", "/api/app/remote-prompt-log", t->AccessToken, auth::DeviceID(), std::nullopt);
  if (a.err || a.status != 200)
    return loiPeers(w, 502, giaiThichLoiMay(a.err ? 0 : a.status, a.err ? a.err->msg : "", emailMayNay()));
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"items", locHopThuGui(a.body, from, id)}});
}

void Chat::handleChatInvite(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!isLoopbackRequest(r)) return loiPeers(w, 403, "chỉ nhận từ localhost");
  // An invite opens the chat to others: its own agent or the owner only.
  const bool owner = s_.laChuMayGoi(r, nullptr);
  auto caller = convCuaNguoiGoi(s_, r);
  if (!owner && !caller) return tuChoiNguonLa(w);
  auto conv = parseRemoteInjectConvID(r.Query("conv"));
  if (!conv.ok()) return loiPeers(w, 400, "thiếu conv");
  if (!owner && *caller != *conv) return tuChoiNguonLa(w);
  auto cfg = getRemoteInjectConfig(*conv);
  if (!cfg.ok()) return loiPeers(w, 502, "không đọc được cấu hình");
  std::string token = TrimSpace(cfg->relayToken);
  if (!cfg->enabled || token.empty()) {
    RemoteInjectConfig c = *cfg;
    normalizeRemoteInjectConfig(c);
    auto reg = cloudRegisterRemoteRelay(*conv, c.collab, int64_t{c.maxWaitMin} * 60, true);
    if (!reg.ok() || TrimSpace(reg->first).empty())
      return loiPeers(w, 502, "không tạo được mã mời (máy này đã đăng nhập Xivor chưa?)");
    token = TrimSpace(reg->first);
    c.enabled = true;
    c.relayToken = token;
    if (reg->second) c.collab = *reg->second;
    if (Status st = setRemoteInjectConfig(*conv, c); !st.ok())
      logx::Printf("[chat] lưu cấu hình relay conv {} lỗi: {}", *conv, st.error().msg);
    logx::Printf("[chat] conv {}: tự bật Remote Access khi người dùng xin mã mời", *conv);
  }
  writeJSON(
      w, 200,
      nlohmann::ordered_json{
          {"ok", true}, {"conv_id", *conv}, {"token", token}, {"invite", fmt::format("{}@{}.juv", *conv, token)}});
}

}  // namespace juv::server
