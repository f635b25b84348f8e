// Conversations and their agents: the conversation routes, the start and
// stop of a conversation's agent, prompt injection, the prompt history, model
// tiers, and the run state kept across restarts with the binding of a
// conversation to its agent session.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/auth/cloudcore.h"
#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/prompt_text.h"
#include "internal/server/core/rights.h"
#include "internal/server/core/route.h"
#include "internal/server/core/seams.h"

namespace juv::agentspawn {
struct SessionEnd;
struct SpawnFailure;
struct LuiNhipInfo;
}  // namespace juv::agentspawn

namespace juv::server {

class Services;

// ---------------------------------------------------------------------------
// Prompt history (stateless: every call goes to the cloud).

struct CloudPrompt {
  int64_t id = 0;
  int64_t projectID = 0;
  int64_t conversationID = 0;
  std::string agentID;
  std::string prompt;
  std::string at;
};
// Each returns the stored prompt's id (0 when nothing was stored).
Result<int64_t> savePromptHistory(Services& s, int64_t conv, const std::string& agentID, const std::string& text);
Result<int64_t> savePromptHistorySrc(Services& s, int64_t conv, const std::string& agentID, const std::string& text,
                                     const nlohmann::json& source);
Result<int64_t> savePromptHistoryVoice(Services& s, int64_t conv, const std::string& agentID, const std::string& text,
                                       const std::string& listen);
Result<int64_t> savePromptHistoryPJVoice(Services& s, int64_t project, int64_t conv, const std::string& agentID,
                                         const std::string& text, const std::string& listen,
                                         const nlohmann::json& source);
Result<int64_t> addPromptVoice(auth::CloudCore& c, int64_t project, int64_t conv, const std::string& agentID,
                               const std::string& text, const std::string& at, const nlohmann::json& source,
                               const std::string& listen);

// ---------------------------------------------------------------------------
// Model tiers and slash commands.

bool tierHopLe(const std::string& tier);
// Caps on a tier's argument list from the cloud: count and bytes per item.
inline constexpr size_t kTierThamSoToiDa = 32;
inline constexpr size_t kTierThamSoDai = 512;
// The tier table as the owner is shown it: agent -> tier -> arguments, only
// the lists a start would use.
nlohmann::ordered_json modelTierBangHienThi(const std::string& table);
std::optional<std::vector<std::string>> modelTierArgs(const std::string& table, const std::string& agentID,
                                                      const std::string& tier);
// "/model <id>" of the persona: the normalised id and whether it was one.
std::pair<std::string, bool> modelGachKeppo(const std::string& prompt, ModelPlaylists& models = ModelPlaylists::none());

// ---------------------------------------------------------------------------
// Run state entries (running.json).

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

// The table of running conversations, loaded from running.json on first
// use and written whole on every change.
class RunState {
 public:
  void add(int64_t conv, const std::string& agentID, const std::string& folder, const std::string& sid);
  void updateSid(int64_t conv, const std::string& sid);
  void remove(int64_t conv);
  std::vector<RunEntry> loadList();
  // The end rule of a closing session: "giu", "khong", "danh_dau" or "xoa".
  std::string xuLyDong(int64_t conv, bool shuttingDown, std::chrono::system_clock::time_point now,
                       const agentspawn::SessionEnd& end);
  // Clears the death and revival marks of a conversation that stayed up.
  void xoaDau(int64_t conv);
  // Whether the conversation was revived less than 90 s before now.
  bool vuaHoiSinh(int64_t conv, std::chrono::system_clock::time_point now);
  // Marks the revival of an entry with a death mark.
  void danhDauHoiSinh(int64_t conv, std::chrono::system_clock::time_point now);
  // Whether an entry may be started again: never marked dead, or fewer than
  // 3 deaths with the last at most 24 hours back.
  static bool duocHoiSinh(std::chrono::system_clock::time_point now, const RunEntry& e);

 private:
  void loadLocked();
  void saveLocked();
  std::mutex mu_;
  bool loaded_ = false;
  std::map<int64_t, RunEntry> table_;
};

// ---------------------------------------------------------------------------
// Start-failure reports to the cloud.

inline constexpr std::chrono::seconds kSpawnFailGap{300};
// Each argument with its secrets masked.
std::vector<std::string> maskArgs(const std::vector<std::string>& args);
// The first n bytes, cut back to a whole UTF-8 character, and "…"; the text
// itself when it is not longer.
std::string catUTF8(const std::string& s, size_t n);
// The program's name, "|", the error's first 80 bytes, each run of digits one "#".
std::string spawnFailKey(const agentspawn::SpawnFailure& f);
nlohmann::ordered_json spawnFailBody(const agentspawn::SpawnFailure& f);
// When each failure key was last reported.
class SpawnFailMemory {
 public:
  // True (and recorded) unless the key was recorded less than 300 s before now.
  bool ghiNeuMoi(const std::string& key, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> at_;
};

// ---------------------------------------------------------------------------
// Timer flags: the chats a scheduled job types into.

// Every scheduled job (only the enabled ones when asked), page by page until
// the cloud's total; nullopt when a page cannot be loaded.
std::optional<std::vector<nlohmann::json>> taiHetViec(auth::CloudCore& cloud, bool enabledOnly);
void enrichConversationsTimer(auth::CloudCore& cloud, std::vector<auth::Conversation>& list);

// ---------------------------------------------------------------------------
// Conversation helpers.

std::string promptPreview(const std::string& text);
std::string convTenTuDat(const std::string& title, int64_t id);
std::string convNhacGom(const std::string& title);
nlohmann::ordered_json convThanTao(bool running, const std::string& startErr, const auth::Conversation& c);
// An edit that finds nothing to change, so nothing is written.
inline constexpr ErrorKind KindKhongCoGiDoi{"conv-nothing-changed"};
// Removes the conversation from the "__pin" module; KindKhongCoGiDoi when absent.
auth::KetQua<std::optional<nlohmann::json>> boGhimConv(const std::optional<nlohmann::json>& module, int64_t id);
void xuatLuiNhip429(httpd::ResponseWriter& w, const agentspawn::LuiNhipInfo& info);
std::optional<int64_t> procRSSKB(int pid);
// Whether a start failed for safe mode.
bool laLoiSafeMode(SafeMode& safe, const std::optional<Error>& err, int status);
// Which conversation runs each session id of agentID (but exceptKey's).
std::map<std::string, std::string> sessionIDsInUse(Services& s, const std::string& agentID,
                                                   const std::string& exceptKey);

// The seams of the features conversations reach: null objects until the
// assembly hands over the real ones.
struct ConvSeams {
  ProjectFolders* folders = &ProjectFolders::none();
  RuleBlocks* rules = &RuleBlocks::none();
  SkillsMemory* skills = &SkillsMemory::none();
  SafeMode* safe = &SafeMode::none();
  TeamRights* teams = &TeamRights::none();
  ConvRelay* relay = &ConvRelay::none();
  ListEnrichment* enrich = &ListEnrichment::none();
  TerminalView* view = &TerminalView::none();
  AgentOptions* options = &AgentOptions::none();
  ModelPlaylists* playlists = &ModelPlaylists::none();
  WasmAgents* wasm = &WasmAgents::none();
  TaskResume* resume = &TaskResume::none();
};

// The waits of injection (tests shorten them).
struct TiemCho {
  std::chrono::milliseconds warmup{8000};
  std::chrono::milliseconds marker{30000};
  std::chrono::milliseconds settleMin{1500}, settleQuiet{1500}, settleMax{12000};
  std::chrono::milliseconds poll{200};
  // After a fresh start: two quiet readings this far apart, at most until the deadline.
  std::chrono::milliseconds settleTick{700}, settleDeadline{25000};
};
// Output growth below this between two readings counts as quiet.
inline constexpr uint64_t kSettleGrowth = 96;

// What a start gives back: the reply, or the status and error.
struct MoAgent {
  std::optional<nlohmann::ordered_json> reply;
  int status = 200;
  std::optional<Error> err;
};

class Conversations final : public ConvStarter {
 public:
  Conversations(Services& s, ConvSeams seams);
  ~Conversations() override;
  Conversations(const Conversations&) = delete;
  Conversations& operator=(const Conversations&) = delete;

  // Routes.
  void handleConversationsList(httpd::ResponseWriter& w, httpd::Request& r);
  void handleConversationsRunning(httpd::ResponseWriter& w, httpd::Request& r);
  void handleConversationCreate(httpd::ResponseWriter& w, httpd::Request& r);
  void handleConversationGet(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleConversationUpdate(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleConversationsReorder(httpd::ResponseWriter& w, httpd::Request& r);
  void handleConversationDelete(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleConvStart(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleConvStop(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleConvStats(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handlePromptHistorySave(httpd::ResponseWriter& w, httpd::Request& r);

  // The session manager's and the wrapper's hooks of this feature; called
  // once by the server's construction, after the session manager exists.
  void dungConvParts();
  // Joins the background tasks; nothing new starts after it.
  void stop();

  // Start, stop, injection.
  MoAgent convMoAgent(int64_t conv);
  // The same start for an injection's warm-up: it leaves the run state alone.
  MoAgent convMoAgentTiem(int64_t conv);
  // ConvStarter: a stopped agent started, warmed up and settled.
  Status ensureConvPTYStarted(int64_t conv) override;
  bool waitScreenMarker(const std::string& key, const std::string& marker) override {
    return waitScreenMarker(key, marker, tiemCho_.marker);
  }
  // Until two readings in a row show little new output, the session ends or
  // the deadline passes.
  void waitConvOutputSettle(const std::string& key);
  Status injectConvPromptWhenReady(int64_t conv, const std::string& prompt, const std::string& marker) override;
  bool waitScreenMarker(const std::string& key, const std::string& marker, std::chrono::milliseconds max);
  void waitPTYSettle(const std::string& key, std::chrono::milliseconds min, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds max);
  TiemCho& tiemCho() { return tiemCho_; }

  // Session binding and the process memory of start folders and sessions.
  void setConvSession(int64_t conv, const std::string& sid, const std::string& folder, const std::string& label);
  void xoaConvSession(int64_t conv, const std::string& label);
  // Whether sid is the invented id of this conversation's session that died at once.
  bool phienChetSom(int64_t conv, const std::string& sid);
  void rememberConvSpawn(int64_t conv, const std::string& folder, const std::string& sid);
  void rememberConvSession(int64_t conv, const std::string& sid);
  void quenConvSpawn(int64_t conv);
  std::string convSpawnCwd(int64_t conv);
  // The conversation a session id was remembered for (0: none), and the
  // conversations whose agent was started in folder (compared exactly).
  int64_t convOfSession(const std::string& sid);
  std::vector<int64_t> convsStartedIn(const std::string& folder);

  // The run state, and the "exit" record of an ending agent session in the
  // agent action log.
  RunState& runstate() { return state_->run; }
  void ghiLogThoat(const agentspawn::SessionEnd& end);
  // Starts the listed chats again, in a background task; then hands the
  // chats that run to the task resume.
  void restoreRunning();
  void restoreRunningNow();
  // The run state's clock (the system clock unless replaced at start-up).
  void setRunClock(std::function<std::chrono::system_clock::time_point()> clock);
  // The start-failure report of a failed start (returns at once).
  void autoLogSpawnFail(const agentspawn::SpawnFailure& f) { autoLogSpawnFail(s, *state_, f); }

  // The prompt history and the tier table read through short caches.
  Result<std::vector<CloudPrompt>> listPrompts();
  std::string modelTierBangTai();
  std::optional<std::vector<std::string>> modelTierArgsChoConv(const std::string& agentID, const std::string& tier);
  // Forgets the cached tier table: the next read asks the cloud.
  void quenModelTier();

  // The seams (tests put their own in before serving).
  ConvSeams& seams() { return seams_; }

 private:
  MoAgent moAgent(int64_t conv, bool runstate);
  int statusLoiStart(const Error& e);
  void lamGiau(std::vector<auth::Conversation>& list);
  void relayNen(int64_t conv, bool live);
  void guiConvDoi();
  // Sleeps up to d; false once the feature is stopping.
  bool nghi(std::chrono::milliseconds d);

  // State the session manager's hooks share with the feature: they may run
  // on its threads after the feature is gone.
  struct Shared {
    RunState run;
    std::mutex mu;
    std::map<int64_t, std::pair<std::string, std::string>> spawn;  // folder, session id
    std::map<std::string, int64_t> sessionConv;
    std::map<int64_t, std::string> lastBound;
    // The last invented id per conversation whose session died at once: the
    // agent never created it, so a bind that comes after the clear is void.
    std::map<int64_t, std::string> chetSom;
    // Held across a bind's look at that mark and its write, and across a
    // clear: a session that dies while its start binds cannot have its clear
    // come between the look and the write (a stale id or run entry after it).
    std::mutex bindMu;
    // Background runs, joined at stop; none starts once the stop has begun.
    safego::TaskGroup tasks;
    void chay(const std::string& name, std::function<void()> fn);
    void dungHet();
    // The run-state clock; set at start-up only.
    std::function<std::chrono::system_clock::time_point()> clock;
    std::chrono::system_clock::time_point now() const;
    SpawnFailMemory reports;
  };
  static void autoLogSpawnFail(Services& s, Shared& sh, const agentspawn::SpawnFailure& f);
  static void setSession(Services& s, Shared& sh, int64_t conv, const std::string& sid, const std::string& folder,
                         const std::string& label);
  static void xoaSession(Services& s, Shared& sh, int64_t conv, const std::string& label);
  static void guiDoi(Services& s);

  Services& s;
  ConvSeams seams_;
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  TiemCho tiemCho_;

  std::mutex promptsMu_;  // held for the whole read, the cloud call included
  bool promptsCo_ = false;
  std::chrono::steady_clock::time_point promptsLuc_{};
  std::vector<CloudPrompt> prompts_;

  std::mutex tierMu_;  // the cloud load happens under it
  std::string tierBang_;
  bool tierCo_ = false;
  std::chrono::steady_clock::time_point tierLuc_{};
};

}  // namespace juv::server
