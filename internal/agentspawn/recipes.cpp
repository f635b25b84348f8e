#include "internal/agentspawn/recipes.h"

#include "internal/agentspawn/command.h"
#include "internal/agentspawn/ptysession.h"
#include "internal/agentspawn/screen.h"
#include "internal/agentspawn/text.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"

namespace juv::agentspawn {

using Args = std::vector<std::string>;

std::string AgentRecipes::ChanDoan(const std::string&, const std::string&) { return ""; }
std::vector<std::string> AgentRecipes::UserBinDirs(const std::string&) { return {}; }
std::vector<Extra> AgentRecipes::ExtraSao() { return {}; }

std::optional<Behavior> AgentRecipes::Behaviors(const std::string&) { return std::nullopt; }
std::optional<Args> AgentRecipes::SpawnRecipe(const std::string&, const std::string&, const std::string&, bool,
                                              const std::set<std::string>&) {
  return std::nullopt;
}

Args AgentRecipes::EnsureFixedModel(const std::string&, const Args& args) { return args; }
Args AgentRecipes::StripMiniFlag(const std::string&, const Args& args) { return args; }
Args AgentRecipes::StripCodexScrollback(const std::string&, const Args& args) { return args; }
Args AgentRecipes::EnsureCodexNoSandbox(const std::string&, const Args& args) { return args; }
Args AgentRecipes::EnsureCodexNoDaemon(const std::string&, const std::string&, const Args& args) { return args; }
void AgentRecipes::StopCodexDaemonOnResume(const std::string&, const std::string&, const Args&, const Args&) {}
Args AgentRecipes::OpencodeEnv(const Args&) { return {}; }

std::string AgentRecipes::PiBin() { return ""; }
std::string AgentRecipes::KeppoHarness() { return ""; }
Status AgentRecipes::EnsurePiModelsJSON(int) { return Status::Ok(); }
Result<std::string> AgentRecipes::EnsurePiModelsJSONFor(int, const std::string&) { return Err("chưa có"); }
Status AgentRecipes::EnsurePiSettings() { return Status::Ok(); }
Status AgentRecipes::EnsurePiHeaderExtension() { return Status::Ok(); }
Result<std::string> AgentRecipes::EnsureGitBash() { return std::string(); }
Status AgentRecipes::EnsurePiShellPath(const std::string&) { return Status::Ok(); }
void AgentRecipes::ChuanBiTepPhienPi(const std::string&, Args&, const Args&) {}

std::string AgentRecipes::CapKhoaToolChu(const std::string&, const std::string&) { return ""; }
void AgentRecipes::ThuKhoaTool(const std::string&) {}

KetQuaChanDoan AgentRecipes::ChanDoanThoatSom(Manager&, const std::string&, const std::string&, const std::string&,
                                              const Args&, const std::string&, bool, const std::string&,
                                              const std::string&) {
  return {};
}

void AgentRecipes::TheoDoiLoiModel(Manager&, Session&) {}
void AgentRecipes::DungTheoDoiLoiModel(Session&) {}
void AgentRecipes::DongHopWhatsNew(Manager&, Session&, const std::string&) {}

Result<std::shared_ptr<PtySession>> AgentRecipes::MoPTY(const Cmd& cmd, uint16_t rows, uint16_t cols) {
  return startPTY(cmd, rows, cols);
}
std::unique_ptr<ScrollFilter> AgentRecipes::MoiScrollFilter(int) { return nullptr; }
bool AgentRecipes::VtEmuBat() { return true; }

// --- per-agent behaviour ---

bool AgentRecipes::LaPiBinary(const std::string& path) {
  std::string t = Trim(path);
  if (t.empty()) return false;
  size_t slash = t.find_last_of("/\\");
  std::string base = slash == std::string::npos ? t : t.substr(slash + 1);
  if (base == "pi" || base == "pi.exe") return true;
  std::string pi = Trim(PiBin());
  return !pi.empty() && fsx::Clean(t) == fsx::Clean(pi);
}

bool AgentRecipes::LaPiPhien(const std::string& agentID, bool piBinary) {
  const std::string id = Trim(agentID);
  if (piBinary || id == "keppo-medium") return true;
  return id == "keppo-mini" && KeppoHarness() == "pi";
}

StartExtras AgentRecipes::ChuanBiKhoiDong(const StartInfo& in, std::vector<std::string>& env) {
  StartExtras out;
  if (!in.cmd || !LaPiBinary(in.cmd->Path)) return out;
  // Keppo ơi keeps its models in a folder of the chat; the safe-mode retry
  // uses the shared one.
  bool riengChat = Trim(in.agentID) == "keppo-medium";
  if (in.safeRetry) {
    std::erase_if(env, [](const std::string& e) { return StartsWith(e, "PI_CODING_AGENT_DIR="); });
    riengChat = false;
  }
  auto logSt = [](const Status& st, const char* what) {
    if (!st.ok()) logx::Printf("keppo-pi: {}: {}", what, st.error().message());
  };
  if (!riengChat) logSt(EnsurePiModelsJSON(in.port), "ghi models.json");
  logSt(EnsurePiSettings(), "ghi settings.json");
  logSt(EnsurePiHeaderExtension(), "ghi juv-keppo-header.ts");
  auto bash = EnsureGitBash();
  if (!bash.ok()) {
    logx::Printf("keppo-pi: bash cho pi: {}", bash.error().message());
  } else if (!bash->empty()) {
    logSt(EnsurePiShellPath(*bash), "ghi shellPath");
  }
  if (riengChat) {
    Result<std::string> dir = EnsurePiModelsJSONFor(in.port, in.key);
    if (!dir.ok()) {
      logx::Printf("keppo-pi: models.json riêng chat: {} — dùng models.json chung", dir.error().message());
      logSt(EnsurePiModelsJSON(in.port), "ghi models.json");
    } else if (!Trim(*dir).empty()) {
      env.push_back("PI_CODING_AGENT_DIR=" + *dir);
    }
    ChuanBiTepPhienPi(in.cmd->Dir, env, in.cmd->Args);
  }
  out.safeRetryOnEarlyExit = riengChat;
  out.toolKey = Trim(CapKhoaToolChu("keppo-mini-pi", in.key));
  if (!out.toolKey.empty()) env.push_back("JUV_TOOL_KEY=" + out.toolKey);
  if (EnvValue(env, "JUV_CONV_KEY").value_or("").empty()) {
    logx::Line("keppo-pi: JUV_CONV_KEY rỗng — cấu hình LLM per-chat sẽ không áp dụng");
  }
  return out;
}

std::unique_ptr<ScrollFilter> AgentRecipes::ScrollFilterCua(const std::string& agentID, int rows) {
  if (Trim(agentID) != "codex") return nullptr;
  return MoiScrollFilter(rows);
}

bool AgentRecipes::LuiNhipApDung(const std::string& agentID) {
  std::string id = Trim(agentID);
  if (id == "keppo-medium") return true;
  for (const auto& e : ExtraSao()) {
    if (e.ID == agentID) return e.SpawnMode != "wasm";
  }
  return false;
}

std::string AgentRecipes::TenLuiNhip(const std::string& agentID) {
  if (Trim(agentID) == "keppo-medium") return "Keppo ơi";
  for (const auto& e : ExtraSao()) {
    if (e.ID == agentID && !e.Name.empty()) return e.Name;
  }
  return "Agent";
}

bool AgentRecipes::ThoatNhanhLaHong(const std::string& agentID) {
  return LuiNhipApDung(agentID) && Trim(agentID) != "keppo-medium";
}

std::string AgentRecipes::LogChayLaiAnToan(const std::string& key, int64_t lifeMs) {
  return fmt::format(
      "agentspawn {}: Keppo ơi thoát sau {}ms với thư mục pi riêng-chat — chạy lại MỘT lần ở chế độ an toàn "
      "(models.json chung, trần 128k)",
      key, lifeMs);
}

std::string AgentRecipes::ThongBaoChayLaiAnToan(int64_t lifeMs, const std::string& reason) {
  return "\r\n\x1b[33m[JUV] Keppo ơi không khởi động được với cấu hình riêng của chat (thoát sau " +
         std::to_string(lifeMs) +
         "ms) — đang chạy CHẾ ĐỘ AN TOÀN: trần ngữ cảnh 128k, không theo playlist. Báo lỗi để JUV "
         "sửa.\x1b[0m\r\nLý do (đuôi output): " +
         ReplaceAll(reason, "\n", "\r\n") + "\r\n";
}

}  // namespace juv::agentspawn
