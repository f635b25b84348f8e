// What one feature area offers another. Each seam is an interface with a
// null object that gives the documented default while its feature is not
// built; the assembly (features.cpp) hands the real one over when it is.
// A feature area never includes another area's headers: it reaches it only
// through a seam declared here.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/server/core/chat_tasks.h"
#include "internal/server/core/remote_inject.h"

namespace juv::httpd {
class Request;
class ResponseWriter;
}  // namespace juv::httpd

namespace juv::agentspawn {
struct WSMessage;
class PtySession;
}  // namespace juv::agentspawn
namespace juv::agentwrapper {
struct OpenCodeOpts;
struct CodexOpts;
}  // namespace juv::agentwrapper
namespace juv::auth {
struct Conversation;
}

namespace juv::server {

struct QuyenDoi;  // core/rights.h

// ---------------------------------------------------------------------------
// Offered by signin, settings, cloudproxy, host

// ---------------------------------------------------------------------------
// Offered by projects and conversations

// The agent session a conversation runs: its id and folder, recorded with a
// label for the log (the terminal records what it finds after a prompt).
class ConvSessions {
 public:
  virtual ~ConvSessions() = default;
  virtual void setConvSession(int64_t conv, const std::string& sid, const std::string& folder,
                              const std::string& label) = 0;
};
// Without conversations nothing is recorded.
class NoConvSessions final : public ConvSessions {
 public:
  void setConvSession(int64_t, const std::string&, const std::string&, const std::string&) override {}
};

// Where a conversation's agent starts: its session's folder, a legacy
// per-chat folder or the project's folder (moved out of system folders).
class ProjectFolders {
 public:
  virtual ~ProjectFolders() = default;
  virtual std::string spawnCwd(const std::string& projectFolder, const std::string& sessionID,
                               const std::string& sessionFolder, int64_t conv) = 0;
  static ProjectFolders& none();
};
// Without the projects feature: the project's folder as stored.
class NoProjectFolders : public ProjectFolders {
 public:
  std::string spawnCwd(const std::string& projectFolder, const std::string& sessionID, const std::string& sessionFolder,
                       int64_t conv) override;
};

// What the prompt path needs of the conversations: the prompt history (each
// save returns the stored prompt's id, 0 when nothing was stored), the
// folder a conversation's session started in, and the model tier table as
// the owner is shown it (agent -> tier -> arguments).
class ConvPrompts {
 public:
  virtual ~ConvPrompts() = default;
  virtual Result<int64_t> savePromptHistory(int64_t conv, const std::string& agentID, const std::string& text) = 0;
  virtual Result<int64_t> savePromptHistoryVoice(int64_t conv, const std::string& agentID, const std::string& text,
                                                 const std::string& listen) = 0;
  virtual Result<int64_t> savePromptHistoryPJVoice(int64_t project, int64_t conv, const std::string& agentID,
                                                   const std::string& text, const std::string& listen,
                                                   const nlohmann::json& source) = 0;
  virtual std::string convSpawnCwd(int64_t conv) = 0;
  virtual nlohmann::ordered_json modelTierBang();
};
// Without conversations nothing is stored, no folder is known and the tier
// table is empty.
class NoConvPrompts final : public ConvPrompts {
 public:
  Result<int64_t> savePromptHistory(int64_t, const std::string&, const std::string&) override { return int64_t{0}; }
  Result<int64_t> savePromptHistoryVoice(int64_t, const std::string&, const std::string&, const std::string&) override {
    return int64_t{0};
  }
  Result<int64_t> savePromptHistoryPJVoice(int64_t, int64_t, const std::string&, const std::string&, const std::string&,
                                           const nlohmann::json&) override {
    return int64_t{0};
  }
  std::string convSpawnCwd(int64_t) override { return ""; }
};

// ---------------------------------------------------------------------------
// Offered by terminal, transcript and prompt

// The prompt box's messages as the terminal socket receives them.
class PromptBox {
 public:
  virtual ~PromptBox() = default;
  // One "prompt" message of the socket of session key, on the socket's
  // reader task. slashCap: the browser said hello with "slash"; nguon: the
  // socket's sender record; gui sends one JSON message through the socket's
  // gate, and may be called after the socket closed (it then drops it).
  virtual void fromSocket(const std::string& key, bool slashCap, bool originTinCay, const nlohmann::ordered_json& nguon,
                          std::function<void(const std::string&)> gui, const agentspawn::WSMessage& m) = 0;
};
// Without the prompt feature a prompt message is dropped like an unknown one.
class NoPromptBox final : public PromptBox {
 public:
  void fromSocket(const std::string&, bool, bool, const nlohmann::ordered_json&,
                  std::function<void(const std::string&)>, const agentspawn::WSMessage&) override {}
};

// The project's rule blocks and the tool hint brought up to date in the
// agent's rule files of the folder (run in background tasks at a start).
class RuleBlocks {
 public:
  virtual ~RuleBlocks() = default;
  virtual void luatNenTheoConv(const std::string& folder, const std::string& agentID, int64_t conv) = 0;
  virtual void nhacToolDamBao(const std::string& folder, const std::string& agentID, int64_t conv) = 0;
  // False for the null object: a start then runs no task for them.
  virtual bool present() const { return true; }
  static RuleBlocks& none();
};
class NoRuleBlocks : public RuleBlocks {
 public:
  void luatNenTheoConv(const std::string&, const std::string&, int64_t) override {}
  void nhacToolDamBao(const std::string&, const std::string&, int64_t) override {}
  bool present() const override { return false; }
};

// What follows a settings record the owner saved: caches of the record
// forget it, so the next read fetches the new one.
class SettingsFollower {
 public:
  virtual ~SettingsFollower() = default;
  virtual void settingsSaved() = 0;
};
class NoSettingsFollower final : public SettingsFollower {
 public:
  void settingsSaved() override {}
};

// Where a conversation's transcript lives: path ("" when no transcript can
// be located), agent id, working folder and session id; all empty when the
// conversation cannot be read.
struct NhatKyChat {
  std::string path;
  std::string agentID;
  std::string cwd;
  std::string sid;
};
class TranscriptPaths {
 public:
  virtual ~TranscriptPaths() = default;
  virtual NhatKyChat zidoriNhatKyPath(int64_t conv) = 0;
  static TranscriptPaths& none();
};
// Without the transcript feature no transcript is known.
class NoTranscriptPaths : public TranscriptPaths {
 public:
  NhatKyChat zidoriNhatKyPath(int64_t) override { return {}; }
};

// ---------------------------------------------------------------------------
// Offered by agentchat, inject and prompt

// Chats named across the owner's machines, the groups' cloud log and the
// hand-over of a prompt to another machine.
class AgentChatLink {
 public:
  virtual ~AgentChatLink() = default;
  // The conversation a target key names on this machine; nullopt for a
  // special key, a malformed one or another machine's.
  virtual std::optional<int64_t> localConvOfKey(const std::string& key) = 0;
  // One entry of the conversation's group log (source "__audit__"); nothing
  // when it is in no group or the owner is logged out.
  virtual void logAudit(int64_t conv, const std::string& prompt, const std::string& groupID,
                        const std::string& direction, const std::string& status) = 0;
  // Files the prompt in the cloud for the machine the key names.
  virtual Status deliverRemoteTargetKeyPrompt(const std::string& key, const std::string& prompt) = 0;
  static AgentChatLink& none();
};
// Without agent chat no key is local, nothing is logged and nothing leaves.
class NoAgentChatLink : public AgentChatLink {
 public:
  std::optional<int64_t> localConvOfKey(const std::string&) override { return std::nullopt; }
  void logAudit(int64_t, const std::string&, const std::string&, const std::string&, const std::string&) override {}
  Status deliverRemoteTargetKeyPrompt(const std::string&, const std::string&) override;
};

// What injection needs of the conversations: a stopped agent started and
// settled, and a marker awaited on its screen.
class ConvStarter {
 public:
  virtual ~ConvStarter() = default;
  virtual Status ensureConvPTYStarted(int64_t conv) = 0;
  virtual bool waitScreenMarker(const std::string& key, const std::string& marker) = 0;
  // Starts the agent when needed, waits until it is ready (and for the
  // marker when one is given), then types the prompt.
  virtual Status injectConvPromptWhenReady(int64_t conv, const std::string& prompt, const std::string& marker) = 0;
};
class NoConvStarter final : public ConvStarter {
 public:
  Status ensureConvPTYStarted(int64_t) override;
  bool waitScreenMarker(const std::string&, const std::string&) override { return false; }
  Status injectConvPromptWhenReady(int64_t conv, const std::string&, const std::string&) override {
    return ensureConvPTYStarted(conv);
  }
};

// The prompt feature's rewrites of a typed prompt: a long one moved to a
// file (nullopt: typed as it is) and the conversation's after-text.
class PromptRewrites {
 public:
  virtual ~PromptRewrites() = default;
  virtual std::optional<std::string> longPromptToFile(int64_t conv, const std::string& agentID,
                                                      const std::string& text) = 0;
  virtual std::string afterText(int64_t conv, const std::string& prompt) = 0;
};
class NoPromptRewrites final : public PromptRewrites {
 public:
  std::optional<std::string> longPromptToFile(int64_t, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::string afterText(int64_t, const std::string&) override { return ""; }
};

// The persona's multi-line prompt rule (nullopt: not the persona's) and the
// free-model mode's record of a chat's last message.
class PersonaPrompts {
 public:
  virtual ~PersonaPrompts() = default;
  virtual std::optional<std::string> keppoLongPromptInject(int64_t conv, const std::string& agentID,
                                                           const std::string& text);
  virtual void ccGhiTinCuoi(int64_t conv, const std::string& text);
};

// Typing a prompt into a conversation of this machine (audited under the
// group and reason).
class ConvInjector {
 public:
  virtual ~ConvInjector() = default;
  virtual Status injectConvPrompt(int64_t conv, const std::string& prompt, const std::string& groupID,
                                  const std::string& reason) = 0;
};

// Typing a prompt into the chat a target key names: a chat of this machine
// directly, another machine's through the cloud's deliveries.
class TargetKeyInjector {
 public:
  virtual ~TargetKeyInjector() = default;
  virtual Status injectTargetKeyPrompt(const std::string& key, const std::string& prompt, const std::string& groupID,
                                       const std::string& reason) = 0;
};

// The shared OpenCode server process, stopped when the host stops its agents.
class OpencodeServe {
 public:
  virtual ~OpencodeServe() = default;
  virtual void TatOpencodeServe() = 0;
  static OpencodeServe& none();
};
// Until the OpenCode server lands there is none to stop.
class NoOpencodeServe : public OpencodeServe {
 public:
  void TatOpencodeServe() override {}
};

// Offered by the assembly: the host's own stop of every agent session before
// it goes down (shutdown, restart), with the shutting-down flag set first.
class AgentsStop {
 public:
  virtual ~AgentsStop() = default;
  virtual void gracefulStopAll() = 0;
  static AgentsStop& none();
};
class NoAgentsStop : public AgentsStop {
 public:
  void gracefulStopAll() override {}
};

// Offered by agenttasks: every watched task of a chat reported done at once
// (the memory save of its entries); the number of tasks found.
class AgentTaskCompletion {
 public:
  virtual ~AgentTaskCompletion() = default;
  virtual int agentTaskMarkDoneByConv(int64_t conv) = 0;
  static AgentTaskCompletion& none();
};
// Without agent tasks no task is watched.
class NoAgentTaskCompletion : public AgentTaskCompletion {
 public:
  int agentTaskMarkDoneByConv(int64_t) override { return 0; }
};

// What group delegation needs of the chats: typing into them (audited, or
// plain with the after-text), starting one, and the folder its agent was
// started in ("" when unknown).
class GroupConvOps {
 public:
  virtual ~GroupConvOps() = default;
  virtual Status injectTargetKeyPrompt(const std::string& key, const std::string& prompt, const std::string& groupID,
                                       const std::string& reason) = 0;
  virtual Status injectConvPromptOnly(int64_t conv, const std::string& prompt) = 0;
  virtual void logNudgeEntry(int64_t conv, const std::string& groupID, const std::string& prompt) = 0;
  virtual void logInjectAudit(int64_t conv, const std::string& prompt, const std::string& groupID,
                              const std::string& reason) = 0;
  virtual Status ensureConvPTYStarted(int64_t conv) = 0;
  virtual Status sendPromptPTY(int64_t conv, const std::string& key, const std::string& text) = 0;
  virtual std::string convSpawnCwd(int64_t conv) = 0;
};

// ---------------------------------------------------------------------------
// Offered by agents and addons

// The stamp of a reference into an add-on's UI folder ("" when the add-on or
// file is missing); nullopt for a path that is not one.
class AddonAssetStamps {
 public:
  virtual ~AddonAssetStamps() = default;
  virtual std::optional<std::string> stamp(const std::string& path) const;
};

// Whether the frame-view add-on ("rodivaz") is installed and enabled.
class FrameView {
 public:
  virtual ~FrameView() = default;
  virtual bool rodivazBat() = 0;
};
// Without the add-ons the frame view is off.
class NoFrameView final : public FrameView {
 public:
  bool rodivazBat() override { return false; }
};

// What follows a sign-in: the add-on self-install sync (force: even when one
// ran lately) and the first-run installs that wait for a login.
class LoginFollowUps {
 public:
  virtual ~LoginFollowUps() = default;
  virtual void dongBoTuCaiNen(bool force) = 0;
  virtual void onBootInstallLoggedIn() = 0;
};
// Until those features land nothing follows.
class NoLoginFollowUps : public LoginFollowUps {
 public:
  void dongBoTuCaiNen(bool) override {}
  void onBootInstallLoggedIn() override {}
};

// ---------------------------------------------------------------------------
// Offered by turnstate

// Whether each running agent is working on a turn or waiting for the user,
// as the events' pty.sync and the session callbacks need it.
class TurnState {
 public:
  virtual ~TurnState() = default;
  // True only when the conversation is known to be idle.
  virtual bool convIsIdle(int64_t conv) = 0;
  // A write containing a carriage return reached the session of key.
  virtual void markConvActiveKey(const std::string& key) = 0;
  // The session of conv closed: a stop the screen decider still holds runs,
  // then the turn state is forgotten.
  virtual void sessionClosed(int64_t conv) = 0;
  // The pty.sync builder meets a running conversation: the start-banner hold
  // may begin (it marks the conversation idle without an event of its own).
  virtual void bannerKhoiTao(int64_t conv) = 0;
  // ... and the screen decider's first decision (idle for an agent whose
  // screen it reads).
  virtual void manKhoiTao(int64_t conv) = 0;
  // A prompt of conv was recorded: its output-silence steps start again.
  virtual void promptMoi(int64_t) {}
  static TurnState& none();
};
// Without turn state no conversation is ever idle.
class NoTurnState : public TurnState {
 public:
  bool convIsIdle(int64_t) override { return false; }
  void markConvActiveKey(const std::string&) override {}
  void sessionClosed(int64_t) override {}
  void bannerKhoiTao(int64_t) override {}
  void manKhoiTao(int64_t) override {}
};

// What the turn state needs of the conversations: the conversation an agent
// session id was remembered for (0: none), and the running conversations
// whose agent started in folder.
class ConvFinder {
 public:
  virtual ~ConvFinder() = default;
  virtual int64_t convOfSession(const std::string& sessionID) = 0;
  virtual std::vector<int64_t> convsStartedIn(const std::string& folder) = 0;
  static ConvFinder& none();
};
class NoConvFinder : public ConvFinder {
 public:
  int64_t convOfSession(const std::string&) override { return 0; }
  std::vector<int64_t> convsStartedIn(const std::string&) override { return {}; }
};

// ---------------------------------------------------------------------------
// Offered by qa

// Answer capture: every prompt sent to an agent chat is recorded with its
// question, right after the prompt history gave it its id; its answer is
// taken when the agent's stop hook arrives and at each step of a chat's
// output silence.
class AnswerCapture {
 public:
  virtual ~AnswerCapture() = default;
  virtual void nhoPrompt(int64_t conv, int64_t promptID, const std::string& agentID, const std::string& question) = 0;
  // The agent's stop hook (the end of its turn).
  virtual void sauStop(int64_t conv) = 0;
  // The chat's output has stayed at outBytes through quiet step bac (1 and
  // 2 provisional, 3 the last): extract the latest prompt's answer.
  virtual void bocKhiIm(int64_t conv, uint64_t outBytes, int bac) = 0;
  // The chat's latest prompt recorded since start (0: none), for the
  // silence tick's inspection event.
  virtual int64_t promptTheoDoi(int64_t) { return 0; }
  static AnswerCapture& none();
};
// Without answer capture nothing is recorded.
class NoAnswerCapture : public AnswerCapture {
 public:
  void nhoPrompt(int64_t, int64_t, const std::string&, const std::string&) override {}
  void sauStop(int64_t) override {}
  void bocKhiIm(int64_t, uint64_t, int) override {}
};

// ---------------------------------------------------------------------------
// Features not built yet (safe mode, teams, relays, WebAssembly agents,
// skills and memory, terminal-view settings, model proxy, ...). Each null
// object gives the behaviour of a host without that feature.

// The safe mode of a conversation.
struct SafeDecision {
  bool safe = false;
  std::string warning;
};
class SafeMode {
 public:
  virtual ~SafeMode() = default;
  // The decision before a start; an error refuses the start (503).
  virtual Result<SafeDecision> forConv(int64_t conv) = 0;
  // The host program's path for the safe-mode notice; an error skips it.
  virtual Result<std::string> juvBin() = 0;
  // The safe-mode preparation error and the unconfirmed-state error.
  virtual bool laSafeError(const Error& e) = 0;
  virtual bool laErrKhongXacNhan(const Error& e) = 0;
  // The list's warning and latest script notices of a chat.
  virtual std::string canhBaoCua(int64_t) { return ""; }
  virtual std::vector<std::string> thongBaoScript(int64_t) { return {}; }
  // A settings save's body, as soon as it was read: flags chats safe.
  virtual void ghiTuSettings(const std::string&) {}
  static SafeMode& none();
};
// No safe mode: never safe, no notice, no such errors.
class NoSafeMode : public SafeMode {
 public:
  Result<SafeDecision> forConv(int64_t conv) override;
  Result<std::string> juvBin() override;
  bool laSafeError(const Error&) override { return false; }
  bool laErrKhongXacNhan(const Error&) override { return false; }
};

// The team check of an agent acting on another conversation than its own.
class TeamRights {
 public:
  virtual ~TeamRights() = default;
  // nullopt lets the caller through, else the 403 body.
  virtual std::optional<nlohmann::ordered_json> quyenDoiAgent(int64_t callerConv, int64_t target,
                                                              const QuyenDoi& hd) = 0;
  static TeamRights& none();
};
// No team supervision in this host: nobody can be proven the leader of
// another conversation, so an agent acts only on its own conversation, and
// the actions that need the team's job table (delete, session rebind) are
// refused to every agent.
class NoTeamRights : public TeamRights {
 public:
  std::optional<nlohmann::ordered_json> quyenDoiAgent(int64_t, int64_t, const QuyenDoi&) override;
};

// The remote relay of a conversation marked live or not.
class ConvRelay {
 public:
  virtual ~ConvRelay() = default;
  virtual void setLive(int64_t conv, bool live) = 0;
  // False for the null object: nothing is started for it.
  virtual bool present() const { return true; }
  static ConvRelay& none();
};
class NoConvRelay : public ConvRelay {
 public:
  void setLive(int64_t, bool) override {}
  bool present() const override { return false; }
};

// The chats' remote-inject records in the owner's settings document, kept
// by the remote feature; the chat relay reads them through this.
class RemoteInjects {
 public:
  virtual ~RemoteInjects() = default;
  // The chat's record; the normalised defaults (off) when it has none.
  virtual Result<RemoteInjectConfig> getRemoteInjectConfig(int64_t conv) = 0;
  virtual Status setRemoteInjectConfig(int64_t conv, RemoteInjectConfig c) = 0;
  struct Registered {
    std::string token;
    std::optional<std::vector<std::string>> collab;
  };
  virtual Result<Registered> cloudRegisterRemoteRelay(int64_t conv, const std::vector<std::string>& collab,
                                                      int64_t maxWaitSec, bool enabled) = 0;
  // The chat whose stored relay token is token; 0 when none.
  virtual int64_t findLocalConvByRelayToken(const std::string& token) = 0;
  static RemoteInjects& none();
};
// Until remote lands: every chat has the defaults, nothing is stored or registered.
class NoRemoteInjects : public RemoteInjects {
 public:
  Result<RemoteInjectConfig> getRemoteInjectConfig(int64_t) override;
  Status setRemoteInjectConfig(int64_t, RemoteInjectConfig) override { return Err("remote-inject chưa có"); }
  Result<Registered> cloudRegisterRemoteRelay(int64_t, const std::vector<std::string>&, int64_t, bool) override {
    return Err("remote-inject chưa có");
  }
  int64_t findLocalConvByRelayToken(const std::string&) override { return 0; }
};

// The relay tunnel for the relay routes and the remote-inject handler. The
// status texts are the relay's JSON status object.
class Relay {
 public:
  virtual ~Relay() = default;
  virtual std::string Status() = 0;
  virtual Result<std::string> Start(const std::string& localURL, const std::string& server) = 0;
  virtual std::string Stop() = 0;
  virtual Result<std::string> SupportLinkBaoLoi() = 0;
  // The remote-inject body once its signature holds; go on false when the
  // reply has been written.
  virtual std::pair<std::string, bool> baoMatB4DocBody(httpd::ResponseWriter& w, httpd::Request& r) = 0;
  static Relay& none();
};
// Without a relay: stopped, nothing starts, no body is accepted.
class NoRelay : public Relay {
 public:
  std::string Status() override;
  Result<std::string> Start(const std::string&, const std::string&) override { return Err("relay chưa có"); }
  std::string Stop() override { return Status(); }
  Result<std::string> SupportLinkBaoLoi() override { return Err("relay chưa có"); }
  std::pair<std::string, bool> baoMatB4DocBody(httpd::ResponseWriter& w, httpd::Request& r) override;
};
// The process's relay tunnel.
Relay& relayTunnel();

// Notices the conversation list gets from other features, in this order:
// group, remote inject, timers, pairing.
class ListEnrichment {
 public:
  virtual ~ListEnrichment() = default;
  virtual void group(std::vector<auth::Conversation>& list) = 0;
  virtual void remoteInject(std::vector<auth::Conversation>& list) = 0;
  virtual void timer(std::vector<auth::Conversation>& list) = 0;
  virtual void ghepNoi(std::vector<auth::Conversation>& list) = 0;
  static ListEnrichment& none();
};
class NoListEnrichment : public ListEnrichment {
 public:
  void group(std::vector<auth::Conversation>&) override {}
  void remoteInject(std::vector<auth::Conversation>&) override {}
  void timer(std::vector<auth::Conversation>&) override {}
  void ghepNoi(std::vector<auth::Conversation>&) override {}
};

// The terminal-view settings store.
class TerminalView {
 public:
  virtual ~TerminalView() = default;
  // Scroll mode fixed (true) or the default soft mode.
  virtual void datCuon(int64_t conv, bool fixed) = 0;
  static TerminalView& none();
};
class NoTerminalView : public TerminalView {
 public:
  void datCuon(int64_t, bool) override {}
};

// Per-chat options of the OpenCode and Codex agents.
class AgentOptions {
 public:
  virtual ~AgentOptions() = default;
  virtual void ocCfgGhi(int64_t conv, const std::string& model, std::optional<bool> mini) = 0;
  virtual void cxCfgGhi(int64_t conv, const std::string& model, std::optional<bool> simple) = 0;
  virtual std::optional<agentwrapper::OpenCodeOpts> ocOptsChoConv(const std::string& agentID, int64_t conv) = 0;
  virtual std::optional<agentwrapper::CodexOpts> cxOptsChoConv(const std::string& agentID, int64_t conv) = 0;
  static AgentOptions& none();
};
// No options stored, none given to a start.
class NoAgentOptions : public AgentOptions {
 public:
  void ocCfgGhi(int64_t, const std::string&, std::optional<bool>) override {}
  void cxCfgGhi(int64_t, const std::string&, std::optional<bool>) override {}
  std::optional<agentwrapper::OpenCodeOpts> ocOptsChoConv(const std::string&, int64_t) override;
  std::optional<agentwrapper::CodexOpts> cxOptsChoConv(const std::string&, int64_t) override;
};

// The model proxy's playlists, the persona's per-chat playlist and its
// model id normalisation.
class ModelPlaylists {
 public:
  virtual ~ModelPlaylists() = default;
  virtual std::string playlistHoatDong() = 0;
  virtual bool timPL(const std::string& id) = 0;
  virtual void kpCfgGhiPlaylist(int64_t conv, const std::string& playlist) = 0;
  // "" for automatic.
  virtual std::string chuanHoaKeppoPiModel(const std::string& model) = 0;
  // Every playlist of the store in its order: id, name and preset kind.
  struct PLTom {
    std::string id;
    std::string ten;
    std::string preset;
  };
  virtual std::vector<PLTom> dsPlaylist() { return {}; }
  // Whether a failed source may fall back to others (true without the
  // playlist), the playlist's name, and the short ids of its paused members.
  virtual bool choLuiPL(const std::string&) { return true; }
  virtual std::string tenPL(const std::string&) { return ""; }
  virtual std::set<std::string> tienToTamDungPL(const std::string&) { return {}; }
  // A persona chat's playlist ("" for none); the web engines of a web
  // playlist (empty otherwise); whether some member reads images; the
  // playlist's context size and image flag (found false without it).
  virtual std::string kpCfgPlaylist(int64_t) { return ""; }
  virtual std::vector<std::string> webCuaPL(const std::string&) { return {}; }
  virtual bool nguonDocAnh(const std::string&) { return false; }
  struct CapsNgan {
    int ctx = 128000;
    bool anh = false;
    bool co = false;
  };
  virtual CapsNgan capsPlaylist(const std::string&) { return {}; }
  static ModelPlaylists& none();
};
// No playlists; "", "auto" and "juv-llm/auto" are automatic, any other id stays.
class NoModelPlaylists : public ModelPlaylists {
 public:
  std::string playlistHoatDong() override { return ""; }
  bool timPL(const std::string&) override { return false; }
  void kpCfgGhiPlaylist(int64_t, const std::string&) override {}
  std::string chuanHoaKeppoPiModel(const std::string& model) override;
};

// The host's skill files and the memory's pre-compact guard.
class SkillsMemory {
 public:
  virtual ~SkillsMemory() = default;
  // Installs the skill files; the agent's skill folder when it changed.
  virtual std::optional<std::string> skillInstall(const std::string& folder, const std::string& agentID) = 0;
  virtual void skillDanhDauTre(int64_t conv, const std::string& folder) = 0;
  virtual void zidoriCamPreCompact(int64_t conv, const std::string& agentID, const std::string& folder) = 0;
  // False for the null object: a start then runs no install task.
  virtual bool present() const { return true; }
  static SkillsMemory& none();
};
class NoSkillsMemory : public SkillsMemory {
 public:
  std::optional<std::string> skillInstall(const std::string&, const std::string&) override { return std::nullopt; }
  void skillDanhDauTre(int64_t, const std::string&) override {}
  void zidoriCamPreCompact(int64_t, const std::string&, const std::string&) override {}
  bool present() const override { return false; }
};

// WebAssembly agents.
class WasmAgents {
 public:
  virtual ~WasmAgents() = default;
  // The manual-stop mark cleared, and a stop by hand.
  virtual void boDungTay(const std::string& key) = 0;
  virtual void dung(const std::string& key) = 0;
  // Retires the old session of a new-session start.
  virtual Status boPhienCu(const std::string& agentID, const std::string& key) = 0;
  virtual bool laPhienConChay(const Error& e) = 0;
  // Whether a session of the key runs.
  virtual bool coPhien(const std::string& key) = 0;
  // The start status of an error: 429 session limit, 409 low memory, 0 other.
  virtual int statusLoi(const Error& e) = 0;
  // The bridge's refusal body for a start error.
  virtual std::optional<nlohmann::ordered_json> thanLoiMo(const Error& e) = 0;
  static WasmAgents& none();
};
class NoWasmAgents : public WasmAgents {
 public:
  void boDungTay(const std::string&) override {}
  void dung(const std::string&) override {}
  Status boPhienCu(const std::string&, const std::string&) override;
  bool laPhienConChay(const Error&) override { return false; }
  bool coPhien(const std::string&) override { return false; }
  int statusLoi(const Error&) override { return 0; }
  std::optional<nlohmann::ordered_json> thanLoiMo(const Error&) override;
};

// The screen decider of agents whose screen can be read: it may hold a stop
// hook back until the screen agrees, records Enters and flushes a held stop
// when the session closes; while it owns a conversation (manChuQuyen) the
// output-silence rule leaves that conversation alone.
class ScreenDecider {
 public:
  virtual ~ScreenDecider() = default;
  // True when the decider queued the stop to run later.
  virtual bool manChanHook(int64_t conv, const std::string& from) = 0;
  virtual void manGhiEnter(int64_t conv) = 0;
  virtual void manXaKhiDong(int64_t conv) = 0;
  // The decider owns the conversation's turn state.
  virtual bool manChuQuyen(int64_t conv) = 0;
  // The decider reads the conversation's screen as working.
  virtual bool manManDangChay(int64_t conv) = 0;
  static ScreenDecider& none();
};
// Without the decider stops run at once, nothing is held and nothing owned.
class NoScreenDecider : public ScreenDecider {
 public:
  bool manChanHook(int64_t, const std::string&) override { return false; }
  void manGhiEnter(int64_t) override {}
  void manXaKhiDong(int64_t) override {}
  bool manChuQuyen(int64_t) override { return false; }
  bool manManDangChay(int64_t) override { return false; }
};

// What answer capture asks of the screen turn-state decider: whether it
// applies to the conversation (agent and screen), whether it owns the
// conversation's busy/idle state now, and whether it reads the screen as
// running.
class ScreenTurnRead {
 public:
  virtual ~ScreenTurnRead() = default;
  virtual bool manPhienCoBang(int64_t conv) = 0;
  virtual bool manChuQuyen(int64_t conv) = 0;
  virtual bool manManDangChay(int64_t conv) = 0;
  static ScreenTurnRead& none();
};
// Without the decider it applies to no conversation.
class NoScreenTurnRead : public ScreenTurnRead {
 public:
  bool manPhienCoBang(int64_t) override { return false; }
  bool manChuQuyen(int64_t) override { return false; }
  bool manManDangChay(int64_t) override { return false; }
};

// What answer capture tells the memory store: a new prompt of a chat (its
// distillation threshold may be reached) and distillation marks changed on
// these prompts (its cached counts of undistilled turns are stale).
class MemoryCounts {
 public:
  virtual ~MemoryCounts() = default;
  virtual void zidoriXetToiHan(int64_t conv) = 0;
  virtual void zidoriQuenSoNoTheoLuot(const std::vector<int64_t>& promptIDs) = 0;
  static MemoryCounts& none();
};
// Without the memory store nothing follows.
class NoMemoryCounts : public MemoryCounts {
 public:
  void zidoriXetToiHan(int64_t) override {}
  void zidoriQuenSoNoTheoLuot(const std::vector<int64_t>&) override {}
};

// Answer capture's extraction of a conversation's current answer, started by
// the output-silence tick at each silence step: reason "im-1" and "im-2" for
// the provisional steps (3 s, 8 s), "im-3" for the final one (18 s).
// outBytes names the quiet period (the session's output count when it fell
// silent), so a period the stop hook already took is not taken again.
// Returns at once; the work runs in the background.
class AnswerExtraction {
 public:
  virtual ~AnswerExtraction() = default;
  virtual void qaBocVi(int64_t conv, const std::string& reason, uint64_t outBytes) = 0;
  // The prompt whose answer the silence steps wait for (0: the chat's latest).
  virtual int64_t qaPromptTheoDoi(int64_t) { return 0; }
  static AnswerExtraction& none();
};
// Until answer capture lands nothing is extracted.
class NoAnswerExtraction : public AnswerExtraction {
 public:
  void qaBocVi(int64_t, const std::string&, uint64_t) override {}
};

// What follows the end of a turn and an Enter elsewhere: answer capture of
// the final answer, the browser add-on's pending-submission reminder and the
// chat harness.
class TurnFollowers {
 public:
  virtual ~TurnFollowers() = default;
  virtual void qaSauStop(int64_t conv) = 0;
  virtual void qoxDoiNopSauStop(int64_t conv) = 0;
  virtual void harnessChatSauStop(int64_t conv) = 0;
  virtual void harnessChatThayChay(int64_t conv) = 0;
  // False for the null object: no background step is started for it.
  virtual bool present() const { return true; }
  static TurnFollowers& none();
};
// Without answer capture, the browser add-on hub and the chat harness nothing follows.
class NoTurnFollowers : public TurnFollowers {
 public:
  void qaSauStop(int64_t) override {}
  void qoxDoiNopSauStop(int64_t) override {}
  void harnessChatSauStop(int64_t) override {}
  void harnessChatThayChay(int64_t) override {}
  bool present() const override { return false; }
};

// The tool gateway's catalogue: whether a code names a tool. Null: no tools.
class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;
  virtual bool has(const std::string& code) const;
};

// What a model-proxy playlist reference resolves to; err is the refusal
// text, "" when usable.
struct PlaylistCheck {
  std::string id;
  std::string name;
  std::string err;
};
// The model proxy's playlists as the tool keys bind them. Null: none.
class ToolKeyPlaylists {
 public:
  virtual ~ToolKeyPlaylists() = default;
  virtual PlaylistCheck check(const std::string& ref) const;
  // The usable playlists, as a line for a refusal ("" when none).
  virtual std::string usable() const;
};

// The tool key check of the key store (X-Juv-Tool-Key for one tool code),
// for the tool gateway and for telling a keyed tool apart from strangers.
// Null: no key is valid.
struct ToolKeyVerdict {
  std::string nhan;  // caller label
  bool app = false;  // looked up as an app key
  bool choPhep = false;
  std::string lyDo;  // refusal reason
};
class ToolKeyCheck {
 public:
  virtual ~ToolKeyCheck() = default;
  virtual ToolKeyVerdict kiem(const httpd::Request& r, const std::string& code);
  // A key that is on, whatever it may call; counts no use.
  virtual bool hopLe(const httpd::Request& r);
};

// Readiness of the tools whose engines are later features. Null: not ready.
class ToolEngines {
 public:
  virtual ~ToolEngines() = default;
  virtual bool voiceEdgeReady() const;
  virtual bool voiceEngineReady() const;
  virtual bool webfetchReady() const;
  virtual bool coManHinh() const;
};

// The add-on host's tool keys: the add-on id holding a key. Null: none.
class AddonKeys {
 public:
  virtual ~AddonKeys() = default;
  virtual std::optional<std::string> owner(const std::string& key) const;
};

// The WebAssembly agent runtime of the add-on host: starts the module run of
// an add-on agent for a conversation and gives its virtual terminal, which
// becomes the conversation's session. Stop undoes a run whose session could
// not start. Until the add-on host lands: "thiếu runtime agent wasm".
class WasmAgentRuntime {
 public:
  virtual ~WasmAgentRuntime() = default;
  virtual Result<std::shared_ptr<agentspawn::PtySession>> moTerm(const std::string& key, const std::string& agentID,
                                                                 const std::string& cwd, bool safe) = 0;
  virtual void stop(const std::string& key) = 0;
  static WasmAgentRuntime& none();
};
class NoWasmAgentRuntime : public WasmAgentRuntime {
 public:
  Result<std::shared_ptr<agentspawn::PtySession>> moTerm(const std::string&, const std::string&, const std::string&,
                                                         bool) override;
  void stop(const std::string&) override {}
};

// The add-on host as agent setup uses it: switching an agent's add-on module
// ("agent-<id>") on, and the "agents-manager" add-on's "check" of a delivered
// agents scan (its result object, nullopt when there is none).
class AgentAddons {
 public:
  virtual ~AgentAddons() = default;
  virtual void batModuleAgent(const std::string& agentID) = 0;
  virtual std::optional<nlohmann::json> kiemQuetAgent() = 0;
  static AgentAddons& none();
};
// Until the installed add-ons on disk land: no module to switch, no verifier.
class NoAgentAddons : public AgentAddons {
 public:
  void batModuleAgent(const std::string&) override {}
  std::optional<nlohmann::json> kiemQuetAgent() override;
};

// The repair of a registered Codex that lacks its platform part: the path of
// a copy in the host's own install folder to register instead ("" when there
// is nothing to do), or the repair's error.
struct CodexRepairResult {
  std::string path;
  std::string err;
};
class CodexRepair {
 public:
  virtual ~CodexRepair() = default;
  virtual CodexRepairResult chuaCodexNgoaiPrefix(const std::string& path) = 0;
  static CodexRepair& none();
};
// Until the Codex repair lands: nothing to do.
class NoCodexRepair : public CodexRepair {
 public:
  CodexRepairResult chuaCodexNgoaiPrefix(const std::string&) override { return {}; }
};

// The model proxy as the LLM gateway and agent setup read it: whether it
// is installed and answers, its loopback port, the client key presented to
// it and the current default model.
class ModelProxy {
 public:
  virtual ~ModelProxy() = default;
  virtual bool daCai() = 0;
  virtual bool apiAlive() = 0;
  virtual int port() = 0;
  virtual std::string clientKey() = 0;
  virtual std::string modelHienTai() = 0;
  // The account that served the call with this trace id ("" when unknown).
  virtual std::string taiKhoanPhucVu(const std::string& trace) = 0;
  // A key of the gateway's key form stored (its model made the default) or
  // deleted (the default moving off its model); the proxy restarts once idle.
  virtual Status cpaThemKhoa(const std::string& nha, const std::string& khoa, const std::string& nhan,
                             const std::string& base, const std::string& model) = 0;
  virtual Status cpaXoaKhoaDon(const std::string& id) = 0;
  // Marks one call in flight through the proxy; the function ends the mark
  // (once, however often it is called). Restarts wait for no marks.
  virtual std::function<void()> batDauYeuCau() = 0;
  // Whether a held-back change to the proxy waits to be applied.
  virtual bool dangApModel() = 0;
  // An account file deleted from the proxy's auth folder.
  virtual Status xoaTaiKhoan(const std::string& tep) = 0;

  // The store as the LLM gateway turns it. Null: no models, no sources.
  // The ids the proxy offers, and per source prefix the models it serves.
  virtual std::vector<std::string> models() { return {}; }
  virtual std::map<std::string, std::set<std::string>> tapTienTo() { return {}; }
  // One lighter model of each other owner.
  virtual std::vector<std::string> chuoiDuPhong(const std::string&) { return {}; }
  virtual Status datModel(const std::string&) { return Status::Ok(); }
  // The source for a call of a tier (kind "", "acc" or "key"; provider ""
  // or a provider): its label and pinned model, empty when none.
  struct NguonChon {
    std::string nhan;
    std::string model;
  };
  struct LuotHoi {
    std::string chat;
    bool tiepLuot = false;
  };
  using TapSong = std::map<std::string, std::set<std::string>>;
  virtual NguonChon xoay(const std::string&, const std::string&, const std::string&, const TapSong*, const LuotHoi&) {
    return {};
  }
  virtual NguonChon nhayBoQua(const std::string&, const std::string&, const std::set<std::string>&,
                              const std::string&) {
    return {};
  }
  virtual int soThanhVien(const std::string&, const std::string&, const std::string&, const TapSong*) { return 0; }
  // A playlist member rests after a quota answer: the playlist id, the
  // source's short id and the provider's suggested wait in seconds.
  virtual void danhDauNghiPL(const std::string&, const std::string&, int) {}
  // A playlist's short status (co false when there is no such playlist).
  struct TrangThaiPL {
    bool co = false;
    std::string ten;
    int soDungDuoc = 0;
    int soNghi = 0;
    int nghiSomS = 0;
  };
  virtual TrangThaiPL trangThaiPL(const std::string&) { return {}; }
  virtual void ghiLanCuoi(const std::string&, int) {}
  // The e-mail of the one account with that short id ("" otherwise), and a
  // short description of the source with that short id.
  virtual std::string emailTheoTienTo(const std::string&) { return ""; }
  virtual std::string moTaNguon(const std::string&) { return ""; }
  // A description of the source a playlist's next turn would use ("" for none).
  virtual std::string moTaNguonKePL(const std::string&) { return ""; }
  // Label and current model of the source with that short id (both empty
  // when none), and its description.
  virtual std::pair<std::string, std::string> nhanTheoTienTo(const std::string&) { return {}; }
  struct ThongTinNguon {
    bool co = false;
    std::string tienTo, nhan, loai, nha, model, base;
  };
  virtual ThongTinNguon thongTinNguon(const std::string&) { return {}; }
  // A source's call settings: output cap, thinking level, the learned output
  // limit while it holds (0 for none).
  struct CaiDatNguon {
    int64_t maxTokens = 0;
    std::string thinking;
    int64_t gioiHan = 0;
  };
  virtual CaiDatNguon caiDatNguon(const std::string&) { return {}; }
  // The request fields (a JSON object's text) that set a thinking level for
  // that provider, model and base address; "" when none.
  virtual std::string thinkingThamSo(const std::string&, const std::string&, const std::string&, const std::string&) {
    return "";
  }
  // Stores a learned output limit of the source for 7 days; whether it did.
  virtual bool hocGioiHanNguon(const std::string&, int64_t) { return false; }
  // The store's accounts (with their decorations) and API keys, masked.
  struct TaiKhoan {
    std::string file, email, provider, expired, projectID, owner, model;
    bool disabled = false, paused = false;
    std::vector<std::string> models;
  };
  virtual std::vector<TaiKhoan> danhSachTaiKhoan() { return {}; }
  struct KhoaAPI {
    std::string id, provider, label, masked, baseURL, model, added;
  };
  virtual std::vector<KhoaAPI> listAPIKeys() { return {}; }
  static ModelProxy& none();
};
// Without the model proxy: not installed, not answering, the default port,
// key and model.
class NoModelProxy : public ModelProxy {
 public:
  bool daCai() override { return false; }
  bool apiAlive() override { return false; }
  int port() override { return 8317; }
  std::string clientKey() override { return "rv-tavu"; }
  std::string modelHienTai() override { return "gemini-3.1-flash-lite"; }
  std::string taiKhoanPhucVu(const std::string&) override { return ""; }
  Status cpaThemKhoa(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&) override {
    return Err("chưa cài não");
  }
  Status cpaXoaKhoaDon(const std::string&) override { return Err("chưa cài não"); }
  std::function<void()> batDauYeuCau() override {
    return [] {};
  }
  bool dangApModel() override { return false; }
  Status xoaTaiKhoan(const std::string&) override { return Err("chưa cài não"); }
};

// The persona agents' readiness as agent setup reports it: the model proxy
// manager's install marker and the pi program's path.
class PersonaReady {
 public:
  virtual ~PersonaReady() = default;
  virtual bool proxyOK() = 0;
  virtual std::string piBin() = 0;
  static PersonaReady& none();
};
// Until the model proxy and the persona land: not ready, no pi.
class NoPersonaReady : public PersonaReady {
 public:
  bool proxyOK() override { return false; }
  std::string piBin() override { return ""; }
};

// ---------------------------------------------------------------------------
// Chat tasks

// The code watch's records of work handed between two chats: the latest
// hand-off and reply times of a pair, and a task's reply that could not be
// typed into the chat that waits for it.
class CodeWatch {
 public:
  virtual ~CodeWatch() = default;
  virtual void canhGhiGiao(int64_t from, int64_t to, int64_t at) = 0;
  virtual void canhGhiTra(int64_t from, int64_t to, int64_t at) = 0;
  virtual void canhGhiBomLoi(int64_t from, int64_t to, int64_t task, const std::string& reason, int64_t at) = 0;
  virtual void canhXoaBomLoi(int64_t task) = 0;
  static CodeWatch& none();
};
// Until the code watch lands: nothing is recorded.
class NoCodeWatch : public CodeWatch {
 public:
  void canhGhiGiao(int64_t, int64_t, int64_t) override {}
  void canhGhiTra(int64_t, int64_t, int64_t) override {}
  void canhGhiBomLoi(int64_t, int64_t, int64_t, const std::string&, int64_t) override {}
  void canhXoaBomLoi(int64_t) override {}
};

// The chat relay's wrapping of a reply typed into the chat that asked (a long
// reply goes to a file and the chat is told where).
class ChatReplies {
 public:
  virtual ~ChatReplies() = default;
  virtual std::string chatReplyPayload(int64_t sender, int64_t target, const std::string& reply) = 0;
  static ChatReplies& none();
};
// Until the chat relay lands: the reply as it is.
class NoChatReplies : public ChatReplies {
 public:
  std::string chatReplyPayload(int64_t, int64_t, const std::string& reply) override { return reply; }
};

// Offered by tasks: the watches of open tasks taken up again after a host
// start, given the chats the restore started again or found running (chat id
// to flag). Returns at once; the work runs in the background.
class TaskResume {
 public:
  virtual ~TaskResume() = default;
  virtual void sauKhoiPhuc(const std::map<int64_t, bool>& restored) = 0;
  static TaskResume& none();
};
// Offered by tasks: whether a watched task marks the chat as stalled (busy,
// silent on its log and its screen for a long time), for the running list.
class TaskWatching {
 public:
  virtual ~TaskWatching() = default;
  virtual bool convTaskStalled(int64_t conv) = 0;
  static TaskWatching& none();
};
class NoTaskWatching : public TaskWatching {
 public:
  bool convTaskStalled(int64_t) override { return false; }
};

// Offered by remote inject: a working chat's task timing from its settings
// (the defaults when they cannot be read).
class TaskTimings {
 public:
  virtual ~TaskTimings() = default;
  virtual TaskTiming taskTiming(int64_t conv) = 0;
  static TaskTimings& none();
};
class NoTaskTimings : public TaskTimings {
 public:
  TaskTiming taskTiming(int64_t) override { return TaskTiming{}; }
};

// Until task resume lands nothing is watched again.
class NoTaskResume : public TaskResume {
 public:
  void sauKhoiPhuc(const std::map<int64_t, bool>&) override {}
};

// ---------------------------------------------------------------------------
// Offered by the chat's pairings

// A chat of this machine paired with a chat of another machine, and when the
// pairing ends (Unix seconds, 0: never).
struct GhepNoiConv {
  int64_t conv = 0;
  int64_t hetHan = 0;
};
class ChatPairings {
 public:
  virtual ~ChatPairings() = default;
  virtual std::vector<GhepNoiConv> docDaGhep() = 0;
  static ChatPairings& none();
};
// Until the pairings land no chat is paired.
class NoChatPairings : public ChatPairings {
 public:
  std::vector<GhepNoiConv> docDaGhep() override { return {}; }
};

}  // namespace juv::server
