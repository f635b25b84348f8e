// Projects, conversations and their agents: the folder rules, the start and
// stop of a conversation's agent, prompt injection, the prompt history, model
// tiers, the run state kept across restarts, and the seams through which the
// features built elsewhere (rule blocks, safe mode, WebAssembly agents, team
// rights, relays …) join in.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentspawn/records.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/auth/cloudcore.h"
#include "internal/base/result.h"
#include "internal/server/core/prompt_text.h"
#include "internal/server/server.h"

namespace juv::server {

// ---------------------------------------------------------------------------
// Rights of a caller over a conversation.

struct QuyenDoi {
  const char* ten;
  int muc;
  bool dongKhiLoi;  // refused when the team's job table cannot be read
};
inline constexpr QuyenDoi hdTiem{"tiem", 3, false};
inline constexpr QuyenDoi hdPhienMoi{"phien-moi", 2, false};
inline constexpr QuyenDoi hdDung{"dung", 2, false};
inline constexpr QuyenDoi hdDoiTen{"doi-ten", 2, false};
inline constexpr QuyenDoi hdRebind{"rebind-phien", 2, true};
inline constexpr QuyenDoi hdXoa{"xoa", 2, true};

// The leader-rights gate. The owner's UI passes; an agent (proven by its
// conversation key) always goes through the team check; a request that is
// neither is refused. False when the 403 has been written.
bool chanQuyenDoi(Server& s, ResponseWriter& w, const Request& r, int64_t conv, const QuyenDoi& hd);

// ---------------------------------------------------------------------------
// Seams of the features that live elsewhere. Set once at start-up, before
// requests are served; an unset one means its feature is not there and the
// documented default applies.

struct SafeDecision {
  bool safe = false;
  std::string warning;
};

// A refusal body of the WebAssembly assistant bridge with its status.
struct WasmRefusal {
  int status = 0;
  nlohmann::ordered_json body;
};

struct ConvHooks {
  // Brings the project's rule blocks and the tool hint up to date in the
  // agent's rule files of the folder (run in background tasks at a start).
  std::function<void(const std::string& folder, const std::string& agentID, int64_t conv)> luatNenTheoConv;
  std::function<void(const std::string& folder, const std::string& agentID, int64_t conv)> nhacToolDamBao;
  // Installs the host's skill files; true when this agent's skill folder changed.
  std::function<std::optional<std::string>(const std::string& folder, const std::string& agentID)> skillInstall;
  std::function<void(int64_t conv, const std::string& folder)> skillDanhDauTre;
  std::function<void(int64_t conv, const std::string& agentID, const std::string& folder)> zidoriCamPreCompact;

  // Safe mode: the decision before a start (unset: not safe), the host
  // program's path for the notice, and the safe-mode preparation error test.
  std::function<Result<SafeDecision>(int64_t conv)> safeModeForConv;
  std::function<Result<std::string>()> safeJuvBin;
  std::function<bool(const Error&)> laSafeError;
  std::function<bool(const Error&)> laErrKhongXacNhan;

  // The team check of an agent caller: nullopt lets it through, else the
  // 403 body. Unset: no teams, every agent passes.
  std::function<std::optional<nlohmann::ordered_json>(int64_t callerConv, int64_t target, const QuyenDoi& hd)>
      quyenDoiAgent;

  // Remote relay of a conversation marked live or not.
  std::function<void(int64_t conv, bool live)> relaySetLive;

  // List enrichment: group and safe-mode notices, remote inject, timers, pairing.
  std::function<void(std::vector<auth::Conversation>&)> enrichGroup;
  std::function<void(std::vector<auth::Conversation>&)> enrichRemoteInject;
  std::function<void(std::vector<auth::Conversation>&)> enrichTimer;
  std::function<void(std::vector<auth::Conversation>&)> enrichGhepNoi;

  // The terminal-view settings store: scroll mode fixed (true) or the default soft mode.
  std::function<void(int64_t conv, bool fixed)> datCuon;
  // Per-chat agent options.
  std::function<void(int64_t conv, const std::string& model, std::optional<bool> mini)> ocCfgGhi;
  std::function<void(int64_t conv, const std::string& model, std::optional<bool> simple)> cxCfgGhi;
  std::function<std::optional<agentwrapper::OpenCodeOpts>(const std::string& agentID, int64_t conv)> ocOptsChoConv;
  std::function<std::optional<agentwrapper::CodexOpts>(const std::string& agentID, int64_t conv)> cxOptsChoConv;
  // The model proxy's playlists and the persona's per-chat playlist.
  std::function<std::string()> playlistHoatDong;
  std::function<bool(const std::string& id)> timPL;
  std::function<void(int64_t conv, const std::string& playlist)> kpCfgGhiPlaylist;
  // The persona's model id normalisation ("" for automatic).
  std::function<std::string(const std::string&)> chuanHoaKeppoPiModel;

  // WebAssembly agents: manual-stop mark cleared / stop by hand, retire the
  // old session, whether a session of the key runs, and the bridge's
  // refusal body (with the start status) for a start error.
  std::function<void(const std::string& key)> wasmBoDungTay;
  std::function<void(const std::string& key)> wasmDung;
  std::function<Status(const std::string& agentID, const std::string& key)> wasmBoPhienCu;
  std::function<bool(const Error&)> wasmLaPhienConChay;
  std::function<bool(const std::string& key)> wasmCoPhien;
  std::function<int(const Error&)> wasmStatusLoi;  // 429 session limit, 409 low memory, 0 other
  std::function<std::optional<nlohmann::ordered_json>(const Error&)> thanLoiMoWasm;
};
ConvHooks& convHooks();

// ---------------------------------------------------------------------------
// Request ids and core-store errors live in server.h (pathID, writeCoreErr).

// ---------------------------------------------------------------------------
// Project folders.

std::string projectSlug(const std::string& name);
inline constexpr size_t kSlugToiDa = 200;  // bytes of a slug, room left for "___<id>"
std::string appBaseDir();
std::string projectDir(const std::string& name, int64_t id);
std::string legacyConvDir(const std::string& projectFolder, int64_t conv);
bool trongThuMucHeThong(const std::string& path);
std::string diKhoiHeThong(const std::string& folder);
std::string spawnCwdForConv(const std::string& projectFolder, const std::string& sessionID,
                            const std::string& sessionFolder, int64_t conv);
// The conversation counts of the project list (cache of 15 s); for tests.
void quenDemConv();

// ---------------------------------------------------------------------------
// Prompt history.

struct CloudPrompt {
  int64_t id = 0;
  int64_t projectID = 0;
  int64_t conversationID = 0;
  std::string agentID;
  std::string prompt;
  std::string at;
};
// Each returns the stored prompt's id (0 when nothing was stored).
Result<int64_t> savePromptHistory(Server& s, int64_t conv, const std::string& agentID, const std::string& text);
Result<int64_t> savePromptHistorySrc(Server& s, int64_t conv, const std::string& agentID, const std::string& text,
                                     const nlohmann::json& source);
Result<int64_t> savePromptHistoryVoice(Server& s, int64_t conv, const std::string& agentID,
                                       const std::string& text, const std::string& listen);
Result<int64_t> savePromptHistoryPJVoice(Server& s, int64_t project, int64_t conv, const std::string& agentID,
                                         const std::string& text, const std::string& listen,
                                         const nlohmann::json& source);
// The cloud save and the cached read (15 s).
Result<int64_t> addPromptVoice(auth::CloudCore& c, int64_t project, int64_t conv, const std::string& agentID,
                               const std::string& text, const std::string& at, const nlohmann::json& source,
                               const std::string& listen);
Result<std::vector<CloudPrompt>> listPrompts(auth::CloudCore& c);
void quenPromptsNho();

// ---------------------------------------------------------------------------
// Model tiers and slash commands.

bool tierHopLe(const std::string& tier);
std::string modelTierBangTai(auth::CloudCore& c);
// Caps on a tier's argument list from the cloud: count and bytes per item.
inline constexpr size_t kTierThamSoToiDa = 32;
inline constexpr size_t kTierThamSoDai = 512;
// The tier table as the owner is shown it: agent -> tier -> arguments, only
// the lists a start would use.
nlohmann::ordered_json modelTierBangHienThi(const std::string& table);
std::optional<std::vector<std::string>> modelTierArgs(const std::string& table, const std::string& agentID,
                                                      const std::string& tier);
std::optional<std::vector<std::string>> modelTierArgsChoConv(auth::CloudCore& c, const std::string& agentID,
                                                             const std::string& tier);
void quenModelTier();
std::pair<std::string, bool> modelGachKeppo(const std::string& prompt);

// ---------------------------------------------------------------------------
// Run state of running conversations (running.json) and session binding.

struct RunEntry {
  int64_t ConvID = 0;
  std::string Agent;
  std::string Cwd;
  std::string Sid;
  int64_t ChetLuc = 0;
  int SoLanChet = 0;
  int64_t HoiSinhLuc = 0;
};
std::string runstatePath();
void runstateAdd(int64_t conv, const std::string& agentID, const std::string& folder, const std::string& sid);
void runstateUpdateSid(int64_t conv, const std::string& sid);
void runstateRemove(int64_t conv);
std::vector<RunEntry> runstateLoadList();
// The end rule of a closing session: "giu", "khong", "danh_dau" or "xoa".
std::string runstateXuLyDong(int64_t conv, bool shuttingDown, std::chrono::system_clock::time_point now,
                             const agentspawn::SessionEnd& end);
// Clears the death and revival marks of a conversation that stayed up.
void runstateXoaDau(int64_t conv);
// Whether the conversation was revived less than 90 s before now.
bool runstateVuaHoiSinh(int64_t conv, std::chrono::system_clock::time_point now);
// The "exit" record of an ending agent session in the agent action log.
void ghiLogThoat(const agentspawn::SessionEnd& end);
// Forgets the table and its loaded flag (tests).
void runstateQuenChoTest();

void setConvSession(Server& s, int64_t conv, const std::string& sid, const std::string& folder,
                    const std::string& label);
void xoaConvSession(Server& s, int64_t conv, const std::string& label);
// Whether sid is the invented id of this conversation's session that died at once.
bool phienChetSom(int64_t conv, const std::string& sid);
std::map<std::string, std::string> sessionIDsInUse(Server& s, const std::string& agentID,
                                                   const std::string& exceptKey);
// Process memory of the folder and session each conversation started with.
void rememberConvSpawn(int64_t conv, const std::string& folder, const std::string& sid);
void rememberConvSession(int64_t conv, const std::string& sid);
void quenConvSpawn(int64_t conv);
std::string convSpawnCwd(int64_t conv);

// Hooks of the session manager and the wrapper that this feature needs;
// called once by the server's construction.
void dungConvParts(Server& s);

// ---------------------------------------------------------------------------
// Conversation start, stop, injection.

struct MoAgent {
  std::optional<nlohmann::ordered_json> reply;
  int status = 200;
  std::optional<Error> err;
};
MoAgent convMoAgent(Server& s, int64_t conv);
// The same start for an injection's warm-up: it leaves the run state alone.
MoAgent convMoAgentTiem(Server& s, int64_t conv);
bool laLoiSafeMode(const std::optional<Error>& err, int status);
void xuatLuiNhip429(ResponseWriter& w, const agentspawn::LuiNhipInfo& info);
std::optional<int64_t> procRSSKB(int pid);

Status ensureConvPTYStarted(Server& s, int64_t conv);
Status injectConvPromptWhenReady(Server& s, int64_t conv, const std::string& prompt, const std::string& marker);
bool waitScreenMarker(Server& s, const std::string& key, const std::string& marker, std::chrono::milliseconds max);
void waitPTYSettle(Server& s, const std::string& key, std::chrono::milliseconds min, std::chrono::milliseconds quiet,
                   std::chrono::milliseconds max);
// The waits of injection (tests shorten them).
struct TiemCho {
  std::chrono::milliseconds warmup{8000};
  std::chrono::milliseconds marker{30000};
  std::chrono::milliseconds settleMin{1500}, settleQuiet{1500}, settleMax{12000};
  std::chrono::milliseconds poll{200};
};
TiemCho& tiemCho();

// ---------------------------------------------------------------------------
// Conversation helpers.

std::string promptPreview(const std::string& text);
std::string convTenTuDat(const std::string& title, int64_t id);
std::string convNhacGom(const std::string& title);
nlohmann::ordered_json convThanTao(bool running, const std::string& startErr, const auth::Conversation& c);
// Removes the conversation from the "__pin" module; errKhongCoGiDoi when absent.
auth::KetQua<std::optional<nlohmann::json>> boGhimConv(const std::optional<nlohmann::json>& module, int64_t id);
extern const char* const kKhongCoGiDoi;  // "không có gì thay đổi"

// ---------------------------------------------------------------------------
// Shared checks.

void guiConvDoi(Server& s);

}  // namespace juv::server
