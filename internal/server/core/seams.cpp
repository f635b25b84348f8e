// The null objects of the seams: the behaviour of a host without the
// feature that offers each one. They hold no state.
#include "internal/server/core/seams.h"

#include <nlohmann/json.hpp>

#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/relay/relay.h"
#include "internal/server/core/inject_sig.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"

namespace juv::server {

std::string NoProjectFolders::spawnCwd(const std::string& projectFolder, const std::string&, const std::string&,
                                       int64_t) {
  return TrimSpace(projectFolder);
}

Result<SafeDecision> NoSafeMode::forConv(int64_t) { return SafeDecision{}; }
Result<std::string> NoSafeMode::juvBin() { return Err("chưa có chế độ an toàn"); }

std::optional<nlohmann::json> NoAgentAddons::kiemQuetAgent() { return std::nullopt; }
Result<std::shared_ptr<agentspawn::PtySession>> NoWasmAgentRuntime::moTerm(const std::string&, const std::string&,
                                                                           const std::string&, bool) {
  return Err("thiếu runtime agent wasm");
}

std::optional<nlohmann::ordered_json> NoTeamRights::quyenDoiAgent(int64_t callerConv, int64_t target,
                                                                  const QuyenDoi& hd) {
  std::string code, text;
  if (hd.dongKhiLoi) {
    code = "khong_kiem_duoc";
    text = "không kiểm được bảng việc của đội (cloud lỗi) — thử lại sau ít phút, hoặc làm trên giao diện JUV";
  } else if (callerConv != target || callerConv <= 0) {
    code = "chat_thuoc_doi";
    text = "agent không có quyền với chat này";
  } else {
    return std::nullopt;
  }
  logx::Printf("quyen-doi: CHẶN {} bên={} dích={} việc= ({})", hd.ten, callerConv, target, code);
  return nlohmann::ordered_json{{"ok", false}, {"code", code}, {"error", text},
                                {"leader", 0}, {"slug", ""},   {"dich", target}};
}

std::optional<agentwrapper::OpenCodeOpts> NoAgentOptions::ocOptsChoConv(const std::string&, int64_t) {
  return std::nullopt;
}
std::optional<agentwrapper::CodexOpts> NoAgentOptions::cxOptsChoConv(const std::string&, int64_t) {
  return std::nullopt;
}

std::string NoModelPlaylists::chuanHoaKeppoPiModel(const std::string& model) {
  if (model.empty() || model == "auto" || model == "juv-llm/auto") return "";
  return model;
}

Status NoWasmAgents::boPhienCu(const std::string&, const std::string&) { return Status::Ok(); }
std::optional<nlohmann::ordered_json> NoWasmAgents::thanLoiMo(const Error&) { return std::nullopt; }

nlohmann::ordered_json ConvPrompts::modelTierBang() { return nlohmann::ordered_json::object(); }

std::optional<std::string> AddonAssetStamps::stamp(const std::string&) const { return std::nullopt; }

bool ToolCatalog::has(const std::string&) const { return false; }

PlaylistCheck ToolKeyPlaylists::check(const std::string& ref) const {
  return {"", "", "không có playlist «" + ref + "» (hoặc đã bị xoá)"};
}
std::string ToolKeyPlaylists::usable() const { return ""; }

std::optional<std::string> AddonKeys::owner(const std::string&) const { return std::nullopt; }

ToolKeyVerdict ToolKeyCheck::kiem(const httpd::Request&, const std::string&) {
  return {"", true, false, "khoá không đúng hoặc đã bị thu hồi"};
}
bool ToolKeyCheck::hopLe(const httpd::Request&) { return false; }
bool ToolEngines::voiceEdgeReady() const { return false; }
bool ToolEngines::voiceEngineReady() const { return false; }
bool ToolEngines::webfetchReady() const { return false; }
bool ToolEngines::coManHinh() const { return false; }

// Immutable stateless instances shared by every server of the process.
#define JUV_NONE(Iface, Null) \
  Iface& Iface::none() {      \
    static Null n;            \
    return n;                 \
  }
JUV_NONE(ProjectFolders, NoProjectFolders)
JUV_NONE(RuleBlocks, NoRuleBlocks)
JUV_NONE(SafeMode, NoSafeMode)
JUV_NONE(TeamRights, NoTeamRights)
JUV_NONE(ConvRelay, NoConvRelay)
JUV_NONE(ListEnrichment, NoListEnrichment)
JUV_NONE(TerminalView, NoTerminalView)
JUV_NONE(AgentOptions, NoAgentOptions)
JUV_NONE(ModelPlaylists, NoModelPlaylists)
JUV_NONE(SkillsMemory, NoSkillsMemory)
JUV_NONE(WasmAgents, NoWasmAgents)
JUV_NONE(TurnState, NoTurnState)
JUV_NONE(ConvFinder, NoConvFinder)
JUV_NONE(ScreenDecider, NoScreenDecider)
JUV_NONE(AnswerExtraction, NoAnswerExtraction)
JUV_NONE(TurnFollowers, NoTurnFollowers)
JUV_NONE(AgentAddons, NoAgentAddons)
JUV_NONE(WasmAgentRuntime, NoWasmAgentRuntime)
JUV_NONE(CodexRepair, NoCodexRepair)
JUV_NONE(PersonaReady, NoPersonaReady)
JUV_NONE(TranscriptPaths, NoTranscriptPaths)
JUV_NONE(AnswerCapture, NoAnswerCapture)
JUV_NONE(ScreenTurnRead, NoScreenTurnRead)
JUV_NONE(MemoryCounts, NoMemoryCounts)
JUV_NONE(CodeWatch, NoCodeWatch)
JUV_NONE(ChatReplies, NoChatReplies)
JUV_NONE(TaskResume, NoTaskResume)
JUV_NONE(AgentTaskCompletion, NoAgentTaskCompletion)
JUV_NONE(OpencodeServe, NoOpencodeServe)
JUV_NONE(AgentsStop, NoAgentsStop)
JUV_NONE(ChatPairings, NoChatPairings)
JUV_NONE(TaskWatching, NoTaskWatching)
JUV_NONE(TaskTimings, NoTaskTimings)
JUV_NONE(ModelProxy, NoModelProxy)
JUV_NONE(RemoteInjects, NoRemoteInjects)
JUV_NONE(Relay, NoRelay)
#undef JUV_NONE

Status NoAgentChatLink::deliverRemoteTargetKeyPrompt(const std::string&, const std::string&) {
  return Err("cần đăng nhập để giao tiếp máy khác");
}
AgentChatLink& AgentChatLink::none() {
  static NoAgentChatLink n;
  return n;
}
Status NoConvStarter::ensureConvPTYStarted(int64_t) { return Err("chưa có bộ quản lý phiên"); }
std::optional<std::string> PersonaPrompts::keppoLongPromptInject(int64_t, const std::string&, const std::string&) {
  return std::nullopt;
}
void PersonaPrompts::ccGhiTinCuoi(int64_t, const std::string&) {}

}  // namespace juv::server

namespace juv::server {

Result<RemoteInjectConfig> NoRemoteInjects::getRemoteInjectConfig(int64_t) {
  RemoteInjectConfig c;
  normalizeRemoteInjectConfig(c);
  return c;
}

std::string NoRelay::Status() { return relay::trangThaiJSON(relay::TrangThai{}); }

std::pair<std::string, bool> NoRelay::baoMatB4DocBody(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 403, nlohmann::ordered_json{{"ok", false}, {"error", "remote-inject cần HMAC hợp lệ"}});
  return {"", false};
}

namespace {

class RelayTunnel final : public Relay {
 public:
  std::string Status() override { return relay::trangThaiJSON(relay::svc().Status()); }
  Result<std::string> Start(const std::string& localURL, const std::string& server) override {
    auto r = relay::svc().Start(localURL, server);
    if (!r.ok()) return r.error();
    return relay::trangThaiJSON(*r);
  }
  std::string Stop() override { return relay::trangThaiJSON(relay::svc().Stop()); }
  Result<std::string> SupportLinkBaoLoi() override {
    auto r = relay::svc().SupportLinkBaoLoi();
    if (!r.ok()) return r.error();
    return relay::trangThaiJSON(*r);
  }
  std::pair<std::string, bool> baoMatB4DocBody(httpd::ResponseWriter& w, httpd::Request& r) override {
    return server::baoMatB4DocBody(w, r);
  }
};

}  // namespace

Relay& relayTunnel() {
  static RelayTunnel t;
  return t;
}

}  // namespace juv::server
