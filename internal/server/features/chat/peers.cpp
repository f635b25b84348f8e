// Peers, sent-message status and invites (the chats' remote-access records
// are the remote feature's, reached through its seam).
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

}  // namespace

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
  auto cfg = remote_.getRemoteInjectConfig(*conv);
  if (!cfg.ok()) return loiPeers(w, 502, "không đọc được cấu hình");
  std::string token = TrimSpace(cfg->relayToken);
  if (!cfg->enabled || token.empty()) {
    RemoteInjectConfig c = *cfg;
    normalizeRemoteInjectConfig(c);
    auto reg = remote_.cloudRegisterRemoteRelay(*conv, c.collab, int64_t{c.maxWaitMin} * 60, true);
    if (!reg.ok() || TrimSpace(reg->token).empty())
      return loiPeers(w, 502, "không tạo được mã mời (máy này đã đăng nhập Xivor chưa?)");
    token = TrimSpace(reg->token);
    c.enabled = true;
    c.relayToken = token;
    if (reg->collab) c.collab = *reg->collab;
    if (Status st = remote_.setRemoteInjectConfig(*conv, c); !st.ok())
      logx::Printf("[chat] lưu cấu hình relay conv {} lỗi: {}", *conv, st.error().msg);
    logx::Printf("[chat] conv {}: tự bật Remote Access khi người dùng xin mã mời", *conv);
  }
  writeJSON(
      w, 200,
      nlohmann::ordered_json{
          {"ok", true}, {"conv_id", *conv}, {"token", token}, {"invite", fmt::format("{}@{}.juv", *conv, token)}});
}

}  // namespace juv::server
