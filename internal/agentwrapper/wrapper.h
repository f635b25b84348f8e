// The one object through which the host acts on agent programs. Handlers call
// Do with an agent id, an action and a request; the wrapper starts or stops
// the agent's terminal session, answers whether it is installed or alive,
// probes its quota, builds one-shot command lines, lists its sessions and
// writes one action-log line per action.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agentstore/store.h"
#include "internal/agentwrapper/actlog.h"
#include "internal/base/result.h"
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

// Error texts callers test for.
inline constexpr const char* kErrNotInstalled = "agent CLI chưa cài trên máy";
inline constexpr const char* kErrGUIApp =
    "agent này trỏ tới app GUI/IDE (sẽ mở app desktop), chưa có CLI chạy trong terminal — cần cài CLI headless";
inline constexpr const char* kErrAntigravityIDE =
    "Đây là AntiGravity IDE, chưa phải AntiGravity CLI — bấm Cài lại để JUV cài bản CLI";
inline constexpr const char* kErrNoPlugin = "chưa cài module cho agent này";
// The session manager's answer for a key with no running session.
inline constexpr const char* kErrNotRunning = "agent chưa chạy";
inline constexpr const char* kErrAlreadyRunning = "agent đang chạy";
bool IsNotRunning(const Error& e);

// The terminal session manager as the wrapper uses it. The host plugs its
// manager in; absent, nothing runs.
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual bool IsRunning(const std::string& key) = 0;
  // Fails with kErrNotRunning when no session of the key runs.
  virtual Status Stop(const std::string& key) = 0;
  virtual std::vector<std::string> RunningIDs() = 0;
  virtual Status WriteInput(const std::string& key, std::string_view data) = 0;
  virtual Status SendPromptAgent(const std::string& key, const std::string& agentID, const std::string& text) = 0;
  virtual Status ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows) = 0;
};

// The plug-in manager as the wrapper uses it.
struct PluginInfo {
  std::string ID;       // manifest id
  std::string AgentID;  // agent the plug-in declares; "" for none
  bool Enabled = false;
};
struct InvokeReply {
  bool ok = false;
  nlohmann::json result;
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
  nlohmann::json Params;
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
  nlohmann::json Raw;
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
  // Sessions of an agent for a folder (unset: the action fails).
  std::function<std::vector<sessionEntry>(const std::string& agentID, const std::string& cwd)> listSessions;
  // The conversation start and the start keyed by agent id (unset: the action fails).
  std::function<StartOutcome(const ActRequest&)> startConv;
  std::function<Status(const ActRequest&)> startKeyless;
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

class Wrapper {
 public:
  // Each may be absent.
  Wrapper(Plugins* mgr, SessionManager* spawn, agentstore::Store* store);

  void SetLinks(Links l) { links_ = std::move(l); }
  void SetQuotaRunner(QuotaRunner fn);
  void SetAliveRunner(AliveRunner fn);
  void SetSessionInUseQuery(SessionInUseQuery fn);

  // Copies req (an empty one when absent), sets its agent id and action, and acts.
  ActOutcome Do(const std::string& agentID, const std::string& action, const ActRequest* req = nullptr);
  ActOutcome Act(const ActRequest& req);

  // Thin pass-throughs to the session manager.
  std::vector<std::string> RunningIDs();
  Status WriteInput(const std::string& key, std::string_view data);
  Status SendPrompt(const std::string& key, const std::string& text);
  Status Resize(const std::string& key, uint16_t cols, uint16_t rows);
  Status ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows);
  SessionManager* Spawn() const { return spawn_; }
  agentstore::Store* AgentStore() const { return store_; }

  // Forgets the conversation's watch, pending resolution and pinned id.
  void ClearConv(const std::string& key);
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

  Plugins* mgr_ = nullptr;
  SessionManager* spawn_ = nullptr;
  agentstore::Store* store_ = nullptr;
  Links links_;

  std::mutex resolveMu_;
  std::map<std::string, std::function<void()>> resolving_;
  std::map<std::string, std::string> presetSid_;
  std::map<std::string, std::function<void()>> watches_;

  std::mutex cfgMu_;
  SessionInUseQuery sessionInUse_;
  QuotaRunner quotaRunner_;
  AliveRunner aliveRunner_;

  std::mutex phienMu_;
  SessionManager* phienQL_ = nullptr;
};

std::string registryAgentName(const std::string& agentID);
std::string registeredPathOf(agentstore::Store* store, const std::string& agentID);
Result<agentmodule::Status> parseStatus(const nlohmann::json& raw);

}  // namespace juv::agentwrapper
