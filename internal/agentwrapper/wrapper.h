// The one object through which the host acts on agent programs. Handlers call
// Do with an agent id, an action and a request; the wrapper starts or stops
// the agent's terminal session, answers whether it is installed or alive,
// probes its quota, builds one-shot command lines, lists its sessions and
// writes one action-log line per action.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/catalog.h"
#include "internal/agents/recipes.h"
#include "internal/agentspawn/command.h"
#include "internal/agentspawn/errors.h"
#include "internal/agentspawn/recipes.h"
#include "internal/agentspawn/records.h"
#include "internal/agentstore/store.h"
#include "internal/agentwrapper/actlog.h"
#include "internal/base/result.h"
#include "internal/safego/tasks.h"
#include "pkg/agentmodule/agentmodule.h"

namespace juv::agentwrapper {

// Action names.
inline constexpr const char* kStart = "start";
inline constexpr const char* kStop = "stop";
inline constexpr const char* kAlive = "alive";
inline constexpr const char* kQuota = "quota";
inline constexpr const char* kDetect = "detect";
inline constexpr const char* kHeadless = "headless";
inline constexpr const char* kListSessions = "list_sessions";

// Kinds of failure callers tell apart; the session manager's not-running and
// already-running kinds (agentspawn/errors.h) pass through as they are.
inline constexpr ErrorKind KindNotInstalled{"agent-not-installed"};
inline constexpr ErrorKind KindNodeCu{"node-too-old"};

// Error texts.
inline constexpr const char* kErrNotInstalled = "agent CLI chưa cài trên máy";
inline constexpr const char* kErrGUIApp =
    "agent này trỏ tới app GUI/IDE (sẽ mở app desktop), chưa có CLI chạy trong terminal — cần cài CLI headless";
inline constexpr const char* kErrAntigravityIDE =
    "Đây là AntiGravity IDE, chưa phải AntiGravity CLI — bấm Cài lại để JUV cài bản CLI";
inline constexpr const char* kErrNoPlugin = "chưa cài module cho agent này";
// No running session of the key: agentspawn::ErrNotRunning, whoever says it.
bool IsNotRunning(const Error& e);

// The terminal session manager as the wrapper uses it. The host plugs its
// manager in; absent, nothing runs.
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual bool IsRunning(const std::string& key) = 0;
  // Fails with agentspawn::ErrNotRunning when no session of the key runs.
  virtual Status Stop(const std::string& key) = 0;
  virtual std::vector<std::string> RunningIDs() = 0;
  virtual Status WriteInput(const std::string& key, std::string_view data) = 0;
  // The part of data written without waiting (see agentspawn::Manager);
  // a manager that cannot tell writes nothing this way.
  virtual Result<size_t> TryWriteInput(const std::string&, std::string_view) { return size_t{0}; }
  virtual Status SendPromptAgent(const std::string& key, const std::string& agentID, const std::string& text) = 0;
  virtual Status ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows) = 0;
  // Starts cmd under key; success means IsRunning(key) holds.
  virtual Status StartCmd(const std::string& key, const std::string& name, const std::string& agentID,
                          agentspawn::Cmd cmd);
  // Builds the command from the built-in recipe and runs it under the agent id.
  virtual Status Start(const std::string& cwd, const std::string& sessionID, const agentspawn::Record& rec);
  // The per-agent recipes the sessions start with; the null object by default.
  virtual std::shared_ptr<agentspawn::AgentRecipes> Recipes();
};

// The plug-in manager as the wrapper uses it.
struct PluginInfo {
  std::string ID;       // manifest id
  std::string AgentID;  // agent the plug-in declares; "" for none
  bool Enabled = false;
};
// A JSON value held through a pointer, so this header needs only the JSON
// library's forward declarations; converts to the value where one is read.
class JsonValue {
 public:
  JsonValue();                  // null
  JsonValue(nlohmann::json v);  // implicit: replies are built from plain values
  JsonValue(const JsonValue& o);
  JsonValue(JsonValue&& o) noexcept;
  JsonValue& operator=(const JsonValue& o);
  JsonValue& operator=(JsonValue&& o) noexcept;
  ~JsonValue();
  const nlohmann::json& get() const;
  operator const nlohmann::json&() const { return get(); }

 private:
  std::unique_ptr<nlohmann::json> v_;  // null: the JSON null
};

struct InvokeReply {
  bool ok = false;
  JsonValue result;
  std::string error;
  std::string note;
};
class Plugins {
 public:
  virtual ~Plugins() = default;
  virtual std::vector<PluginInfo> List() = 0;
  virtual Result<InvokeReply> Invoke(const std::string& id, const std::string& action,
                                     const nlohmann::json& params) = 0;
};

struct OpenCodeOpts {
  std::string Model;
  bool Mini = false;
};
struct CodexOpts {
  std::string Model;
  bool Simple = false;
};
struct KeppoOpts {
  std::string Model;
};

struct ActRequest {
  std::string Action;
  std::string AgentID;
  std::string ConvKey;
  std::string Cwd;
  std::string SessionID;
  bool SafeMode = false;
  std::vector<std::string> ExtraArgs;
  std::optional<OpenCodeOpts> OpenCode;
  std::optional<CodexOpts> Codex;
  std::optional<KeppoOpts> Keppo;
  std::function<void(const std::string& sid, const std::string& cwd)> OnResolve;
  std::string Prompt;
  bool Stream = false;
};

struct sessionEntry {
  std::string ID;
  int64_t Mtime = 0;
};

struct ActResult {
  std::string SessionID;
  std::optional<agentmodule::Status> status;
  std::vector<sessionEntry> Sessions;
  JsonValue Raw;  // the quota probe's answer
  std::string Info;
  std::vector<std::string> Args;
};

struct ActOutcome {
  ActResult res;
  Status err;
};

// What a conversation start reports for the log: the program, its
// arguments and where the recipe came from.
struct spawnInfo {
  std::string Path;
  std::vector<std::string> Args;
  std::string Source;  // "wasm", "config", "config+juvagent", "addon", "juvagent"
  std::string argsLine() const;
};

struct StartOutcome {
  std::string pinnedSID;
  spawnInfo info;  // filled as far as the start got
  Status err;
};

// A session found for an agent by discovery on disk (or its listing command).
struct foundSession {
  std::string ID;
  int64_t Mtime = 0;
};

// Options of the safe-mode preparation of a safe chat.
struct SafeOpts {
  std::function<std::string(const std::string& path)> versionProbe;
  std::string programPath;
  std::string stopHook;
};
struct SafePrep {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

using QuotaRunner = std::function<Result<nlohmann::json>(const std::string& agentID)>;
using AliveRunner = std::function<Result<std::string>(const std::string& agentID)>;
using SessionInUseQuery =
    std::function<std::map<std::string, std::string>(const std::string& agentID, const std::string& exceptKey)>;

// Services of neighbouring subsystems the wrapper calls; installed once at
// construction, before concurrent use. An unset one means its feature is
// not there (see each).
struct Links {
  // The model proxy's install marker says OK (unset: not ready).
  std::function<bool()> proxyReady;
  // Path of the persona's pi program (unset: none).
  std::function<std::string()> piBin;
  // Writes pi's licence text beside its program (unset: nothing to write).
  std::function<Status(const std::string& piPath)> writePiLicenseBeside;
  // Replaces the whole session listing of the wrapper (a test seam); unset:
  // discovery, the agent's listing command, then its add-on.
  std::function<std::vector<sessionEntry>(const std::string& agentID, const std::string& cwd)> listSessions;
  // The conversation start and the start keyed by agent id (unset: the action fails).
  // Test seams replacing the built-in conversation start and keyless start.
  std::function<StartOutcome(const ActRequest&)> startConv;
  std::function<Status(const ActRequest&)> startKeyless;

  // Session discovery on disk. Unset: not listable, every stored session
  // counts as alive, no session file is known and nothing runs before a start.
  std::function<std::pair<std::vector<foundSession>, bool>(const std::string& agentID, const std::string& cwd)>
      discoverSessions;
  std::function<std::pair<std::vector<foundSession>, bool>(const std::string& agentID, const std::string& cwd,
                                                           const std::string& program)>
      discoverSessionsCLI;
  std::function<bool(const std::string& agentID, const std::string& cwd, const std::string& sid)> sessionAlive;
  std::function<std::string(const std::string& agentID, const std::string& cwd, const std::string& sid)> sessionPath;
  std::function<void(const std::string& agentID, const std::string& cwd)> runPreStart;
  // The stop-hook command a safe chat's fence runs, and the OpenCode
  // configuration that points at the free-model gateway. Unset or empty: none.
  std::function<std::string()> stopHookCmd;
  std::function<std::string()> ocConfigContent;

  // Codex argument adjustments. Unset: the list stays as it is.
  std::function<agents::ArgList(const std::string& agentID, const agents::ArgList& args)> stripCodexScrollback;
  std::function<agents::ArgList(const std::string& agentID, const std::string& program, const agents::ArgList& args)>
      ensureCodexScrollback;
  std::function<agents::ArgList(const std::string& agentID, const agents::ArgList& args, const std::string& model)>
      ensureCodexModel;

  // Safe mode of a chat. Without safeCheck a safe chat is refused: it would
  // otherwise run without its fence.
  std::function<Status(const std::string& agentID, const std::string& cwd, bool wasm)> safeCheck;
  std::function<Status(const std::string& key, bool safe, bool wasm)> chuyenCheDo;
  std::function<Result<SafePrep>(const std::string& agentID, const std::string& key, const std::string& cwd,
                                 const std::string& runPath, const agents::ArgList& args, const SafeOpts& opts)>
      apDungSafe;
  std::function<std::vector<std::string>(const std::vector<std::string>& env)> locEnv;
  std::function<void(const std::string& key, const std::string& agentID, const std::string& cwd, bool safe)>
      dangKyAgentAnToan;
  std::function<std::string(const std::string& path)> cliVersion;

  // The persona's Pi harness. Unset: nothing to prepare or adjust.
  std::function<Status(const std::string& piPath)> ensurePiPhoton;
  std::function<Result<std::string>()> caiPi;
  std::function<void()> xoaKeppoRouterExtensionCu;
  std::function<agents::ArgList(const std::string& agentID, const agents::ArgList& args, const std::string& model)>
      ensureKeppoPiModel;
  std::function<std::vector<std::string>(const std::string& model)> keppoRouterSpawnEnv;
};

// One row of the agent list the UI shows.
struct AgentView {
  std::string ID;
  std::string Name;
  bool Installed = false;
  bool Checked = false;
  std::string Status;
  std::string Path;
  std::string Version;
  std::string Login;
  std::string Icon;
  std::string AvatarURL;
  std::string PluginID;
  std::vector<agentmodule::Session> Sessions;
  std::optional<agentmodule::Install> install;

  nlohmann::ordered_json ToJSON() const;
};

// The session switch watch of one conversation; guarded by the wrapper's
// resolveMu. The resolution reads agentID, cwd, currentSid, armedAt and
// lastPromptMarker, and on success sets currentSid and adds to knownSids.
struct sessionWatch {
  std::string agentID;
  std::string cwd;
  std::string currentSid;
  std::function<void(const std::string& sid, const std::string& cwd)> callback;
  std::set<std::string> knownSids;
  std::optional<std::set<std::string>> before;
  std::chrono::system_clock::time_point armedAt{};
  uint64_t armGen = 0;
  std::string lastPromptMarker;
  std::chrono::system_clock::time_point lastPromptAt{};
  std::string inputBuf;
};

class Wrapper {
 public:
  // Each may be absent.
  Wrapper(Plugins* mgr, SessionManager* spawn, agentstore::Store* store);
  // Ends the background polls it started and waits for them.
  ~Wrapper();
  // The same, ahead of the destructor; later polls never start.
  void StopPolls();
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  void SetLinks(Links l) { links_ = std::move(l); }
  // Installs the safe-mode fields of l only (safe mode is built after the
  // rest of the links), before concurrent use.
  void SetSafeLinks(const Links& l);
  // The mode each chat's current session was started in, under phienMu.
  std::optional<bool> SafeRunCua(const std::string& key);
  void QuenSafeRun(const std::string& key);
  // Keys whose current session was started safe.
  std::vector<std::string> SafeRunKeys();
  SessionManager* PhienQL();
  void SetQuotaRunner(QuotaRunner fn);
  void SetAliveRunner(AliveRunner fn);
  void SetSessionInUseQuery(SessionInUseQuery fn);

  // Copies req (an empty one when absent), sets its agent id and action, and acts.
  ActOutcome Do(const std::string& agentID, const std::string& action, const ActRequest* req = nullptr);
  ActOutcome Act(const ActRequest& req);

  // Thin pass-throughs to the session manager.
  std::vector<std::string> RunningIDs();
  Status WriteInput(const std::string& key, std::string_view data);
  // The part of data written without waiting; the rest goes through WriteInput.
  Result<size_t> TryWriteInput(const std::string& key, std::string_view data);
  Status SendPrompt(const std::string& key, const std::string& text);
  Status Resize(const std::string& key, uint16_t cols, uint16_t rows);
  Status ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows);
  SessionManager* Spawn() const { return spawn_; }
  agentstore::Store* AgentStore() const { return store_; }

  // Forgets the conversation's watch, pending resolution and pinned id.
  void ClearConv(const std::string& key);

  // The conversation start (with a session key) and the keyless start.
  StartOutcome startConv(const ActRequest& req);
  Status start(const std::string& agentID, const std::string& cwd, const std::string& sessionID);

  // Recipes from add-ons and the sessions other chats hold.
  Result<agents::StartRecipe> addonRecipe(const agents::Extra& ex, const std::string& key, const std::string& sid,
                                          bool safe);
  // Whether the caller should clear the conversation's stored session id.
  bool KetThucPhienLenh(const agentspawn::SessionEnd& end);
  std::optional<agents::InUseMap> sessionsInUse(const std::string& agentID, const std::string& exceptKey);
  std::string SidMoi(const std::string& key);

  // Session-id resolution.
  using ResolveFn = std::function<void(const std::string& sid, const std::string& cwd)>;
  std::vector<sessionEntry> listSessions(const std::string& agentID, const std::string& cwd);
  std::set<std::string> sessionSet(const std::string& agentID, const std::string& cwd,
                                   std::chrono::system_clock::time_point t);
  void setupResolve(const std::string& key, const std::string& agentID, const std::string& cwd);
  void pollResolve(const std::string& key, ResolveFn cb);
  std::pair<std::string, std::string> TryResolve(const std::string& key);
  void TryResolveAfterPrompt(const std::string& key, ResolveFn cb);
  agents::InUseMap allSessionsInUse(const std::string& agentID, const std::string& exceptKey);
  bool hasOtherArmedInScope(const std::string& agentID, const std::string& cwd, const std::string& exceptKey);
  bool peerHasSameMarker(const std::string& agentID, const std::string& cwd, const std::string& exceptKey,
                         const std::string& marker);
  std::string matchCandidateByPrompt(const std::string& key, const std::string& agentID, const std::string& cwd,
                                     const std::string& marker, const std::vector<sessionEntry>& candidates);
  bool Resolving(const std::string& key);

  // Session switch watch: the entry points the start and the resolution use.
  void startWatch(const std::string& key, const std::string& agentID, const std::string& cwd, const std::string& sid,
                  ResolveFn cb);
  std::pair<std::string, std::string> tryResolveWatch(const std::string& key);
  bool canWatchResolveLocked(const std::string& key);
  // The rest of the watch: what is typed and sent, arming after a reset,
  // its poll, and recording the new session.
  static bool supportsSessionWatch(const std::string& agentID);
  void notePromptInput(const std::string& key, const std::string& text);
  void noteRawInput(const std::string& key, std::string_view data);
  void armSwitch(const std::string& key);
  void pollSwitch(const std::string& key, uint64_t gen, ResolveFn cb);
  void commitWatchSid(const std::string& key, const std::string& oldSid, const std::string& newSid,
                      const std::string& agentID, const std::string& cwd);
  std::set<std::string> allSessionSet(const std::string& agentID, const std::string& cwd);

  // Schedules of the background polls; tests shorten them.
  struct PollTimes {
    std::chrono::milliseconds resolveFast{1500}, resolveSlow{4000};
    int resolveFastN = 40, resolveTotal = 106;
    std::vector<std::chrono::milliseconds> afterPrompt{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
                                                       std::chrono::milliseconds(10000)};
    // Waits of the switch watch's poll after a reset (63 s in all).
    std::vector<std::chrono::milliseconds> switchWaits = defaultSwitchWaits();
    static std::vector<std::chrono::milliseconds> defaultSwitchWaits();
  };
  void SetPollTimes(PollTimes t) { polls_ = std::move(t); }
  // Bookkeeping of the conversation start, resolution and watch: each
  // registers how to cancel what it started, so ClearConv can end it.
  void SetPresetSid(const std::string& key, const std::string& sid);
  std::string PresetSid(const std::string& key);
  void TrackResolve(const std::string& key, std::function<void()> cancel);
  void TrackWatch(const std::string& key, std::function<void()> cancel);

  // Where an agent's program lives.
  std::string registeredPath(const std::string& agentID);
  agentmodule::Status detectFromRegistry(const std::string& agentID);
  std::optional<PluginInfo> pluginInfo(const std::string& agentID);
  Result<InvokeReply> invoke(const std::string& agentID, const std::string& action, const nlohmann::json& params);

  // The agent list of the UI.
  Result<std::vector<AgentView>> ListAgents();
  bool StoreEmpty();
  Status RefreshEnabled();
  std::vector<AgentView> listAgentsLive();

  // Set by the route setup.
  std::function<Status(const std::string& key, const std::string& agentID, const std::string& name,
                       const std::string& cwd, bool safe)>
      WasmStart;
  std::function<bool(const std::string& key)> WasmStop;

 private:
  ActOutcome act(const ActRequest& req, actLogEntry* entry);
  Status stop(const std::string& key);
  void forceKeppoReady(std::vector<AgentView>& rows);
  void forceKeppoMediumReady(std::vector<AgentView>& rows);
  bool proxyReady() const { return links_.proxyReady && links_.proxyReady(); }
  std::string ensurePiBin(const std::string& agentID);
  void ghiSafeRun(const std::string& key, bool safe);
  std::vector<sessionEntry> listSessionsFrom(const std::string& agentID, const std::string& cwd);
  std::vector<sessionEntry> listSessionsAddon(const std::string& agentID, const std::string& cwd);

  Plugins* mgr_ = nullptr;
  SessionManager* spawn_ = nullptr;
  agentstore::Store* store_ = nullptr;
  Links links_;

  struct resolveCtx {
    std::string agentID;
    std::string cwd;
    std::set<std::string> before;
    std::chrono::system_clock::time_point startedAt;
  };

  std::mutex resolveMu_;
  std::map<std::string, resolveCtx> resolving_;
  std::map<std::string, std::string> presetSid_;
  std::map<std::string, sessionWatch> watches_;
  // How to end what the resolution and the watch started for a key.
  std::map<std::string, std::function<void()>> resolveCancel_;
  std::map<std::string, std::function<void()>> watchCancel_;
  PollTimes polls_;

  // Background polls: started under the crash guard, woken and joined on destruction.
  safego::TaskGroup tasks_;
  void chay(const std::string& name, std::function<void()> fn);
  // Sleeps d; false when the wrapper is going away.
  bool ngu(std::chrono::milliseconds d);

  std::mutex sidMoiMu_;
  std::map<std::string, std::string> sidMoi_;

  std::mutex cfgMu_;
  SessionInUseQuery sessionInUse_;
  QuotaRunner quotaRunner_;
  AliveRunner aliveRunner_;

  std::mutex phienMu_;
  SessionManager* phienQL_ = nullptr;
  std::map<std::string, bool> safeRun_;
};

std::string registryAgentName(const std::string& agentID);
bool isGUIAppLauncher(const std::string& path, const std::string& piPath = "");
bool duongGiongNhau(const std::string& a, const std::string& b);
std::string cliAntigravity();
// Where the conversation's working folder and agent meet for resolution.
std::string normWatchCwd(const std::string& cwd);
std::string scopeKey(const std::string& agentID, const std::string& cwd);
// Pieces of the switch watch: reset commands, prompt markers and the line
// the user is typing as far as the raw keys show it.
bool isSessionResetCmd(std::string_view text);
bool isSessionResetAutocomplete(std::string_view line);
std::string extractPromptMarker(std::string_view text);
struct rawLine {
  std::string line;                    // the line as left after the input
  std::vector<std::string> completed;  // lines ended by Enter, in order
};
rawLine applyRawLineBuf(const std::string& cur, std::string_view data);
bool fileContainsMarker(const std::string& path, const std::string& marker);

// Recipes from the agents configuration file.
struct ConfigRecipe {
  std::string path;
  agents::StartRecipe recipe;
};
std::optional<ConfigRecipe> recipeFromConfig(const std::string& agentID, const std::string& sessionID);
agents::ArgList substArgs(const agents::ArgList& args, const std::string& token, const std::string& value);
std::string newConfigUUID();
agents::Guarded normalizeSpawnRecipe(const std::string& agentID, const std::string& sessionID,
                                     const agents::InUseMap* inUse, const agents::StartRecipe& r);
std::string registeredPathOf(agentstore::Store* store, const std::string& agentID);
Result<agentmodule::Status> parseStatus(const nlohmann::json& raw);

}  // namespace juv::agentwrapper
