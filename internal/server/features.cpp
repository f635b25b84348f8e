#include "internal/server/features.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/agentwrapper/wrapper.h"
#include "internal/auth/client.h"
#include "internal/juvagent/sessions.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"
#include "internal/server/features/prompt/affix.h"
#include "internal/server/features/prompt/long_prompt.h"
#include "internal/server/features/terminal/rodivaz_view.h"
#include "internal/server/features/turnstate/hook_config.h"
#include "internal/server/sessions_wiring.h"

namespace juv::server {

namespace {

// The conversations' session record, for the terminal and the prompt box.
class ConvSessionsAdapter final : public ConvSessions {
 public:
  explicit ConvSessionsAdapter(Features& f) : f_(f) {}
  void setConvSession(int64_t conv, const std::string& sid, const std::string& folder,
                      const std::string& label) override {
    f_.get<Conversations>().setConvSession(conv, sid, folder, label);
  }

 private:
  Features& f_;
};

// The prompt history, the session folders and the tier table of the
// conversations, for the prompt box.
class ConvPromptsAdapter final : public ConvPrompts {
 public:
  ConvPromptsAdapter(Services& s, Features& f) : s_(s), f_(f) {}
  Result<int64_t> savePromptHistory(int64_t conv, const std::string& agentID, const std::string& text) override {
    return server::savePromptHistory(s_, conv, agentID, text);
  }
  Result<int64_t> savePromptHistoryVoice(int64_t conv, const std::string& agentID, const std::string& text,
                                         const std::string& listen) override {
    return server::savePromptHistoryVoice(s_, conv, agentID, text, listen);
  }
  Result<int64_t> savePromptHistoryPJVoice(int64_t project, int64_t conv, const std::string& agentID,
                                           const std::string& text, const std::string& listen,
                                           const nlohmann::json& source) override {
    return server::savePromptHistoryPJVoice(s_, project, conv, agentID, text, listen, source);
  }
  std::string convSpawnCwd(int64_t conv) override { return f_.get<Conversations>().convSpawnCwd(conv); }
  nlohmann::ordered_json modelTierBang() override {
    return modelTierBangHienThi(f_.get<Conversations>().modelTierBangTai());
  }

 private:
  Services& s_;
  Features& f_;
};

// The conversations' remembered sessions and start folders, for the turn state.
class ConvFinderAdapter final : public ConvFinder {
 public:
  explicit ConvFinderAdapter(Features& f) : f_(f) {}
  int64_t convOfSession(const std::string& sid) override { return f_.get<Conversations>().convOfSession(sid); }
  std::vector<int64_t> convsStartedIn(const std::string& folder) override {
    return f_.get<Conversations>().convsStartedIn(folder);
  }

 private:
  Features& f_;
};

// The frame view follows the plug-in manager's "rodivaz" add-on.
class FrameViewAdapter final : public FrameView {
 public:
  explicit FrameViewAdapter(Services& s) : s_(s) {}
  bool rodivazBat() override { return server::rodivazBat(s_.mgr); }

 private:
  Services& s_;
};

// A new conversation's scroll mode goes to the terminal view settings.
class TerminalViewSettings final : public TerminalView {
 public:
  void datCuon(int64_t conv, bool fixed) override {
    if (auto st = gmCo().DatCuon(std::to_string(conv), fixed); !st.ok())
      logx::Printf("rodivaz-co lưu kiểu cuộn: {}", st.error().msg);
  }
};

// Projects' folder rules for the conversations' starts.
struct FoldersOfProjects final : ProjectFolders {
  std::string spawnCwd(const std::string& projectFolder, const std::string& sessionID, const std::string& sessionFolder,
                       int64_t conv) override {
    return spawnCwdForConv(projectFolder, sessionID, sessionFolder, conv);
  }
};

// The prompt feature's rule blocks for the conversations' starts; the prompt
// feature is built after the conversations, so it is handed over late.
struct LateRuleBlocks final : RuleBlocks {
  void luatNenTheoConv(const std::string& folder, const std::string& agentID, int64_t conv) override {
    if (RuleBlocks* t = target.load()) t->luatNenTheoConv(folder, agentID, conv);
  }
  void nhacToolDamBao(const std::string& folder, const std::string& agentID, int64_t conv) override {
    if (RuleBlocks* t = target.load()) t->nhacToolDamBao(folder, agentID, conv);
  }
  bool present() const override { return target.load() != nullptr; }
  std::atomic<RuleBlocks*> target{nullptr};
};

// The settings record's followers, for the settings routes; the prompt
// feature is built after them, so it is handed over late.
struct LateSettingsFollower final : SettingsFollower {
  void settingsSaved() override {
    if (SettingsFollower* t = target.load()) t->settingsSaved();
  }
  std::atomic<SettingsFollower*> target{nullptr};
};

// Answer capture after an agent's stop hook, for the turn state; answer
// capture is built after the turn state, so it is handed over late. The
// browser add-on hub and the chat harness are not built: nothing else
// follows, and no background step is started for them.
struct LateTurnFollowers final : TurnFollowers {
  void qaSauStop(int64_t conv) override {
    if (AnswerCapture* t = target.load()) t->sauStop(conv);
  }
  void qoxDoiNopSauStop(int64_t) override {}
  void harnessChatSauStop(int64_t) override {}
  void harnessChatThayChay(int64_t) override {}
  bool present() const override { return false; }
  std::atomic<AnswerCapture*> target{nullptr};
};

// Answer capture at each silence step of the turn state's tick; answer
// capture is built after the turn state, so it is handed over late.
// The restore of running chats hands its set to the task resume; the tasks
// are built after the conversations, so they are handed over late.
struct LateTaskResume final : TaskResume {
  void sauKhoiPhuc(const std::map<int64_t, bool>& restored) override {
    if (TaskResume* t = target.load()) t->sauKhoiPhuc(restored);
  }
  std::atomic<TaskResume*> target{nullptr};
};

struct LateAnswerExtraction final : AnswerExtraction {
  void qaBocVi(int64_t conv, const std::string& reason, uint64_t outBytes) override {
    AnswerCapture* t = target.load();
    if (!t) return;
    // "im-1", "im-2" provisional, "im-3" final.
    int bac = reason.size() > 3 && reason.compare(0, 3, "im-") == 0 ? reason[3] - '0' : 0;
    if (bac >= 1 && bac <= 3) t->bocKhiIm(conv, outBytes, bac);
  }
  int64_t qaPromptTheoDoi(int64_t conv) override {
    AnswerCapture* t = target.load();
    return t ? t->promptTheoDoi(conv) : 0;
  }
  std::atomic<AnswerCapture*> target{nullptr};
};

// The turn state's screen decider, as answer capture reads it.
struct DeciderTurnRead final : ScreenTurnRead {
  explicit DeciderTurnRead(ManDecider* d) : d_(d) {}
  bool manPhienCoBang(int64_t conv) override { return d_ && d_->manPhienCoBang(conv); }
  bool manChuQuyen(int64_t conv) override { return d_ && d_->manChuQuyen(conv); }
  bool manManDangChay(int64_t conv) override { return d_ && d_->manManDangChay(conv); }
  ManDecider* d_;
};

// The prompt feature's long-prompt file and after-text, for injection.
class PromptRewritesAdapter final : public PromptRewrites {
 public:
  PromptRewritesAdapter(Services& s, Features& f) : s_(s), f_(f) {}
  std::optional<std::string> longPromptToFile(int64_t conv, const std::string& agentID,
                                              const std::string& text) override {
    LongPromptKetQua r = f_.get<Prompt>().longPromptToFile(conv, agentID, text, "");
    if (!r.moved) return std::nullopt;
    return r.text;
  }
  std::string afterText(int64_t conv, const std::string& prompt) override {
    (void)prompt;
    Affixes& a = f_.get<Prompt>().affixes();
    return a.applySoi(conv, a.forConv(s_.core.get(), conv), "").suffix;
  }

 private:
  Services& s_;
  Features& f_;
};

// The chat relay's reply wrapping, for the task watch; the relay is built
// after the tasks, so it is handed over late.
struct LateChatReplies final : ChatReplies {
  std::string chatReplyPayload(int64_t sender, int64_t target, const std::string& reply) override {
    if (ChatReplies* t = target_.load()) return t->chatReplyPayload(sender, target, reply);
    return reply;
  }
  std::atomic<ChatReplies*> target_{nullptr};
};

// Typing into a running session and the start folders, for the chat relay.
class ChatRelayPartsAdapter final : public ChatRelayParts {
 public:
  explicit ChatRelayPartsAdapter(Features& f) : f_(f) {}
  Status sendPromptPTY(int64_t conv, const std::string& key, const std::string& text) override {
    return f_.get<Inject>().sendPromptPTY(conv, key, text);
  }
  std::string convSpawnCwd(int64_t conv) override { return f_.get<Conversations>().convSpawnCwd(conv); }

 private:
  Features& f_;
};

// Typing into chats, their starts and start folders, for group delegation.
class GroupConvOpsAdapter final : public GroupConvOps {
 public:
  explicit GroupConvOpsAdapter(Features& f) : f_(f) {}
  Status injectTargetKeyPrompt(const std::string& key, const std::string& prompt, const std::string& groupID,
                               const std::string& reason) override {
    return f_.get<Inject>().injectTargetKeyPrompt(key, prompt, groupID, reason);
  }
  Status injectConvPromptOnly(int64_t conv, const std::string& prompt) override {
    return f_.get<Inject>().injectConvPromptOnly(conv, prompt);
  }
  void logNudgeEntry(int64_t conv, const std::string& groupID, const std::string& prompt) override {
    f_.get<Inject>().logNudgeEntry(conv, groupID, prompt);
  }
  void logInjectAudit(int64_t conv, const std::string& prompt, const std::string& groupID,
                      const std::string& reason) override {
    f_.get<Inject>().logInjectAudit(conv, prompt, groupID, reason);
  }
  Status ensureConvPTYStarted(int64_t conv) override { return f_.get<Conversations>().ensureConvPTYStarted(conv); }
  Status sendPromptPTY(int64_t conv, const std::string& key, const std::string& text) override {
    return f_.get<Inject>().sendPromptPTY(conv, key, text);
  }
  std::string convSpawnCwd(int64_t conv) override { return f_.get<Conversations>().convSpawnCwd(conv); }

 private:
  Features& f_;
};

// The group marks of the conversation lists; the groups are built after the
// conversations, so they are handed over late.
struct LateListEnrichment final : ListEnrichment {
  void group(std::vector<auth::Conversation>& list) override {
    if (ListEnrichment* t = target.load()) t->group(list);
  }
  void remoteInject(std::vector<auth::Conversation>& list) override {
    if (Remote* t = remote.load()) t->enrichConversationsRemoteInject(list);
  }
  // The chats a scheduled job types into.
  void timer(std::vector<auth::Conversation>& list) override {
    if (s) enrichConversationsTimer(s->cloud, list);
  }
  void ghepNoi(std::vector<auth::Conversation>&) override {}
  std::atomic<ListEnrichment*> target{nullptr};
  std::atomic<Remote*> remote{nullptr};
  Services* s = nullptr;
};

// What follows a sign-in: until the install run lands, the welcome chat is
// seeded here; the welcome is built after the sign-in, so it is handed over late.
struct LateLoginFollowUps final : LoginFollowUps {
  void dongBoTuCaiNen(bool) override {}
  void onBootInstallLoggedIn() override {
    if (Welcome* w = welcome.load()) w->seedInBackground();
  }
  std::atomic<Welcome*> welcome{nullptr};
};

// The host's own stop of every agent session: the flag first, so every
// session it closes stays listed.
struct GracefulStop final : AgentsStop {
  explicit GracefulStop(Services& sv) : s(sv) {}
  void gracefulStopAll() override {
    s.shuttingDown = true;
    opencode->TatOpencodeServe();
    if (s.agentParts.spawn) s.agentParts.spawn->StopAll();
  }
  Services& s;
  OpencodeServe* opencode = &OpencodeServe::none();
};

// The model proxy's install marker for agent setup; the persona's pi
// program is not known until the persona lands.
// The agents' tool key check, for the tool gateway; the agents are built
// after the tools, so they are handed over late.
struct LateToolKeys final : ToolKeyCheck {
  ToolKeyVerdict kiem(const httpd::Request& r, const std::string& code) override {
    Agents* a = target.load();
    if (!a) return ToolKeyCheck::kiem(r, code);
    KiemKhoaKetQua k = a->kiemKhoaTool(r, code);
    return {k.nhan, k.app, k.choPhep, k.lyDo};
  }
  bool hopLe(const httpd::Request& r) override {
    Agents* a = target.load();
    return a && a->khoaHopLe(r);
  }
  std::atomic<Agents*> target{nullptr};
};

class PersonaReadyOfProxy final : public PersonaReady {
 public:
  bool proxyOK() override { return cpa::daCai(); }
  std::string piBin() override { return ""; }
};

// The job boards of the leader-rights gate's cache, as the code watch reads them.
class BoardsOfGate final : public codewatch::CodeBoards {
 public:
  explicit BoardsOfGate(Features& f) : f_(f) {}
  Result<std::vector<codewatch::ViecCanh>> bangViec(int64_t pid) override {
    auto b = f_.get<TeamGate>().bangViec(pid);
    if (!b.ok()) return b.error();
    std::vector<codewatch::ViecCanh> out;
    for (const auto& v : *b) out.push_back({v.slug, v.hienTrang, v.vai, v.logCuoi});
    return out;
  }
  Result<int64_t> projectCuaConv(int64_t conv) override { return f_.get<TeamGate>().projectCuaConv(conv, true); }

 private:
  Features& f_;
};

// The playlists a tool key may be bound to, resolved as the LLM gateway
// resolves a call's playlist.
class ToolKeyPlaylistsOfLLM final : public ToolKeyPlaylists {
 public:
  PlaylistCheck check(const std::string& ref) const override {
    PlaylistKiem k = llmPlaylistKiem(*playlists, ref);
    return {k.id, k.ten, k.loi};
  }
  std::string usable() const override { return llmPlaylistKe(*playlists); }
  ModelPlaylists* playlists = &ModelPlaylists::none();
};

}  // namespace

struct Features::Adapters {
  Adapters(Services& s, Features& f)
      : convSessions(f),
        convPrompts(s, f),
        convFinder(f),
        frameView(s),
        rewrites(s, f),
        chatParts(f),
        boards(f),
        gracefulStop(s),
        groupOps(f) {
    listEnrichment.s = &s;
  }
  ConvSessionsAdapter convSessions;
  ConvPromptsAdapter convPrompts;
  ConvFinderAdapter convFinder;
  FrameViewAdapter frameView;
  TerminalViewSettings terminalView;
  FoldersOfProjects folders;
  LateRuleBlocks rules;
  LateLoginFollowUps loginFollowUps;  // the add-on and first-run installs are not built
  LateSettingsFollower settingsFollower;
  LateTurnFollowers turnFollowers;
  LateAnswerExtraction answerExtraction;
  LateTaskResume taskResume;
  std::unique_ptr<DeciderTurnRead> turnRead;
  PromptRewritesAdapter rewrites;
  PersonaPrompts persona;  // until the persona and free-model features land
  LateChatReplies chatReplies;
  ChatRelayPartsAdapter chatParts;
  LateListEnrichment listEnrichment;
  PersonaReadyOfProxy personaReady;
  BoardsOfGate boards;
  // The prompt path counts prompts for the knowledge-base reminder; the
  // agent tasks are built after the prompt and stopped before it.
  std::atomic<AgentTasks*> agentTasks{nullptr};
  GracefulStop gracefulStop;
  GroupConvOpsAdapter groupOps;
  LateToolKeys toolKeys;
  ToolKeyPlaylistsOfLLM keyPlaylists;
  std::unique_ptr<AgentAddons> agentAddons;  // over the plug-in manager, when there is one
};

Features::Features(Services& s) : services_(&s), adapters_(std::make_unique<Adapters>(s, *this)) {
  Adapters& a = *adapters_;
  std::get<std::unique_ptr<Cpa>>(all_) = std::make_unique<Cpa>(s);
  // Safe mode first: the settings save and every agent start reach it.
  auto& safe = std::get<std::unique_ptr<Safemode>>(all_) =
      std::make_unique<Safemode>(s, [this](int64_t conv) -> std::string {
        auto& c = std::get<std::unique_ptr<Conversations>>(all_);
        return c ? c->convSpawnCwd(conv) : "";
      });
  std::get<std::unique_ptr<Signin>>(all_) = std::make_unique<Signin>(s, a.loginFollowUps);
  std::get<std::unique_ptr<Settings>>(all_) = std::make_unique<Settings>(s, a.settingsFollower, *safe);
  auto& proxy = std::get<std::unique_ptr<CloudProxy>>(all_) = std::make_unique<CloudProxy>(s);
  // The boards are kept beside the UI nonce file; the refusals name this program.
  const std::string nonceDir = uiNonceDir();
  auto& gate = std::get<std::unique_ptr<TeamGate>>(all_) =
      std::make_unique<TeamGate>(s, nonceDir.empty() ? "" : nonceDir + "/quyen-doi-cache.json", juvBinPath());
  proxy->quenBangViec = [g = gate.get()] { g->quenBangViec(); };
  std::get<std::unique_ptr<Projects>>(all_) = std::make_unique<Projects>(s);
  // Remote inject: the chats' pairings are the null object until they land.
  RemoteSeams remoteSeams;
  remoteSeams.teams = gate.get();
  remoteSeams.convs = &a.convPrompts;
  auto& remote = std::get<std::unique_ptr<Remote>>(all_) = std::make_unique<Remote>(s, remoteSeams);
  a.listEnrichment.remote = remote.get();
  // The features not built yet are their null objects (ConvSeams' defaults).
  ConvSeams convSeams;
  convSeams.folders = &a.folders;
  convSeams.rules = &a.rules;
  convSeams.enrich = &a.listEnrichment;
  convSeams.teams = gate.get();
  convSeams.safe = safe.get();
  convSeams.relay = remote.get();
  convSeams.resume = &a.taskResume;
  convSeams.playlists = &std::get<std::unique_ptr<Cpa>>(all_)->playlists();
  convSeams.view = &a.terminalView;
  std::get<std::unique_ptr<Conversations>>(all_) = std::make_unique<Conversations>(s, convSeams);
  // The browser add-on hub and the chat harness are not built: their null
  // objects. The turn state runs its own screen decider.
  TurnSeams turnSeams;
  turnSeams.finder = &a.convFinder;
  turnSeams.followers = &a.turnFollowers;
  turnSeams.answers = &a.answerExtraction;
  auto& turns = std::get<std::unique_ptr<Turnstate>>(all_) = std::make_unique<Turnstate>(s, turnSeams);
  a.turnRead = std::make_unique<DeciderTurnRead>(turns->decider());
  // The outside tools: their table is the catalogue the tool keys are checked against.
  ToolsSeams toolsSeams;
  toolsSeams.keys = &a.toolKeys;
  toolsSeams.proxy = std::get<std::unique_ptr<Cpa>>(all_).get();
  auto& tools = std::get<std::unique_ptr<Tools>>(all_) = std::make_unique<Tools>(s, toolsSeams);
  auto& agents = std::get<std::unique_ptr<Agents>>(all_) =
      std::make_unique<Agents>(s, s.agentParts.agents.get(), *tools, a.keyPlaylists, noAddonKeys_);
  a.toolKeys.target = agents.get();
  s.laToolCoKhoa = [k = &a.toolKeys](const Request& r) { return k->hopLe(r); };
  if (s.mgr) s.mgr->SetSuaEnv(toolsEnvMoDun);
  std::get<std::unique_ptr<Addons>>(all_) = std::make_unique<Addons>(s);
  auto& transcript = std::get<std::unique_ptr<Transcript>>(all_) = std::make_unique<Transcript>(s);
  // The memory store is not built: its null object.
  QASeams qaSeams;
  qaSeams.transcripts = transcript.get();
  qaSeams.screen = a.turnRead.get();
  auto& qa = std::get<std::unique_ptr<QA>>(all_) = std::make_unique<QA>(s, qaSeams);
  a.turnFollowers.target = qa.get();
  a.answerExtraction.target = qa.get();
  auto& prompt = std::get<std::unique_ptr<Prompt>>(all_) = std::make_unique<Prompt>(s, a.convPrompts, a.convSessions);
  prompt->links().qaNhoPrompt = [c = static_cast<AnswerCapture*>(qa.get())](
                                    int64_t conv, int64_t hid, const std::string& agentID, const std::string& q) {
    c->nhoPrompt(conv, hid, agentID, q);
  };
  a.rules.target = prompt.get();
  a.settingsFollower.target = prompt.get();
  auto& term = std::get<std::unique_ptr<Terminal>>(all_) =
      std::make_unique<Terminal>(s, a.convSessions, *prompt, a.frameView);
  term->chanQuyenDoi = [g = gate.get()](Services& sv, ResponseWriter& w, const Request& r, int64_t conv,
                                        const QuyenTrenConv& act) {
    return chanQuyenDoi(sv, *g, w, r, conv, QuyenDoi{act.ten.c_str(), act.muc, act.dongKhiLoi});
  };
  auto& host = std::get<std::unique_ptr<Host>>(all_) =
      std::make_unique<Host>(s, *std::get<std::unique_ptr<Addons>>(all_));
  host->setAgentsStop(a.gracefulStop);
  // The add-on seam and the Codex repair are their null objects until those
  // features land; the persona's readiness is the proxy's marker.
  AgentSetupSeams setupSeams;
  setupSeams.teams = gate.get();
  setupSeams.persona = &a.personaReady;
  if (s.mgr) {
    a.agentAddons = agentAddonsOf(*s.mgr);
    setupSeams.addons = a.agentAddons.get();
  }
  auto& setup = std::get<std::unique_ptr<AgentSetup>>(all_) = std::make_unique<AgentSetup>(s, setupSeams);
  // The wrapper's alive action answers with the verdict for the stored path.
  if (s.agentParts.agents)
    s.agentParts.agents->SetAliveRunner(
        [a = setup.get()](const std::string& id) -> Result<std::string> { return a->verifyAgentInstalled(id); });
  auto& chat = std::get<std::unique_ptr<AgentChat>>(all_) = std::make_unique<AgentChat>(s, auth::DeviceID());
  InjectSeams inj;
  inj.starter = &get<Conversations>();
  inj.rewrites = &a.rewrites;
  inj.chat = chat.get();
  inj.persona = &a.persona;
  inj.teams = gate.get();
  auto& inject = std::get<std::unique_ptr<Inject>>(all_) = std::make_unique<Inject>(s, inj);
  std::get<std::unique_ptr<ShareChat>>(all_) = std::make_unique<ShareChat>(s, *inject, *chat, auth::DeviceID());
  // The code watch reads the boards through the gate and types into the
  // coordinator; the care of quiet chats is its null object until it lands.
  codewatch::CodeWatchSeams cws;
  cws.boards = &a.boards;
  cws.inject = inject.get();
  auto cfgDir = configDirOrTemp();
  cws.thuMucCauHinh = cfgDir.ok() ? *cfgDir : "";
  auto& watch = std::get<std::unique_ptr<CodeCanh>>(all_) = std::make_unique<CodeCanh>(s, cws);
  proxy->codeCanhTheoBang = [w = watch.get()] { w->codeCanhTheoBangNen(); };
  codewatch::DocVai dungLuc;
  dungLuc.dungLuc = [t = turns.get()](int64_t conv) { return t->lastConvStop(conv); };
  watch->datDocVai(std::move(dungLuc));
  TasksSeams ts;
  ts.inject = inject.get();
  ts.codeWatch = watch.get();
  ts.replies = &a.chatReplies;
  ts.starter = &get<Conversations>();
  ts.timings = &get<Remote>();
  auto& tasks = std::get<std::unique_ptr<Tasks>>(all_) = std::make_unique<Tasks>(s, ts);
  a.taskResume.target = tasks.get();
  auto& relay = std::get<std::unique_ptr<Chat>>(all_) =
      std::make_unique<Chat>(s, *tasks, a.chatParts, *gate, *watch, *remote);
  a.chatReplies.target_ = relay.get();
  // Group messages go by the leader-rights gate, like the chat relay's.
  GroupsSeams gs;
  gs.store = chat.get();
  gs.chat = chat.get();
  gs.inject = inject.get();
  gs.teams = gate.get();
  gs.ops = &a.groupOps;
  auto& groups = std::get<std::unique_ptr<Groups>>(all_) = std::make_unique<Groups>(s, gs);
  a.listEnrichment.target = groups.get();
  AgentTasksSeams at;
  at.inject = inject.get();
  at.targets = inject.get();
  at.chat = chat.get();
  auto& agentTasks = std::get<std::unique_ptr<AgentTasks>>(all_) = std::make_unique<AgentTasks>(s, at);
  a.agentTasks = agentTasks.get();
  prompt->links().kbOnPrompt = [&a](int64_t conv) {
    if (AgentTasks* t = a.agentTasks.load()) t->kbOnPrompt(conv);
  };
  auto& welcome = std::get<std::unique_ptr<Welcome>>(all_) = std::make_unique<Welcome>(s, *inject, juvBinPath());
  a.loginFollowUps.welcome = welcome.get();
  std::get<std::unique_ptr<Downloads>>(all_) = std::make_unique<Downloads>(s);
  // The LLM gateway reaches the model proxy through its manager; an outside
  // app is a caller with a tool key the agent store issued.
  auto& llm = std::get<std::unique_ptr<LLM>>(all_) = std::make_unique<LLM>(s, get<Cpa>(), *convSeams.safe);
  llm->khoaAppNgoai = [ag = &get<Agents>()](const Request& r) -> std::optional<LLM::KhoaApp> {
    auto k = ag->khoaAppNgoai(r);
    if (!k) return std::nullopt;
    return LLM::KhoaApp{k->ID, k->Playlist};
  };
  llm->playlists = convSeams.playlists;
  a.keyPlaylists.playlists = convSeams.playlists;
  llm->toolKhoaNoiBo = [] { return toolKhoaNoiBo(); };
  llm->kiemKhoaTool = [ag = &get<Agents>()](const Request& r) {
    agentstore::ToolKey key;
    KiemKhoaKetQua k = ag->kiemKhoaTool(r, "llm", &key);
    return LLM::KhoaTool{k.nhan, k.app, k.choPhep, k.lyDo, key.ID, key.Playlist};
  };
}

Features* buildFeatures(Services& s) {
  auto* f = new Features(s);
  // The session manager's hooks into the conversations, once every feature is built.
  f->get<Conversations>().dungConvParts();
  // The chats that ran when the host last stopped come back, then their open
  // tasks are watched again.
  f->get<Conversations>().restoreRunning();
  f->get<ShareChat>().startShareChatRemotePoller();
  f->get<QA>().chayDo();
  f->get<Chat>().ensureChatScript();
  // The output-silence tick (and with it the banner hold's steps).
  f->get<Turnstate>().qaChayDo();
  f->get<CodeCanh>().khoiDongCodeCanh();
  f->get<Groups>().startGroupLeadReminderLoop();
  return f;
}

void Server::gracefulStopAll() { features_->adaptersGracefulStop(); }

void Server::QuetAgent() { features_->get<AgentSetup>().scanAgents(false); }

void Server::KhoiDongCPA() { features_->get<Cpa>().tuLoLucKhoiDong(); }

void Server::TuCaiAgentCLI() { features_->get<AgentSetup>().tuCaiAgentCLI(); }

AgentStartSteps hostAgentStartSteps() {
  // A safe chat's fenced configuration runs this program's stop hook, and
  // OpenCode gets the permissions a host-driven session needs before it starts.
  AgentStartSteps st;
  st.stopHookCmd = [] { return stopHookCommand(""); };
  st.preStart["opencode"] = [](const std::string&) { ensureOpencodePermission(); };
  return st;
}

void FeaturesDeleter::operator()(Features* f) const { delete f; }

template <class F>
F& Server::feature() {
  return features_->get<F>();
}
template Signin& Server::feature<Signin>();
template Settings& Server::feature<Settings>();
template CloudProxy& Server::feature<CloudProxy>();
template TeamGate& Server::feature<TeamGate>();
template Projects& Server::feature<Projects>();
template Remote& Server::feature<Remote>();
template Conversations& Server::feature<Conversations>();
template Turnstate& Server::feature<Turnstate>();
template Agents& Server::feature<Agents>();
template Addons& Server::feature<Addons>();
template Transcript& Server::feature<Transcript>();
template QA& Server::feature<QA>();
template Prompt& Server::feature<Prompt>();
template Terminal& Server::feature<Terminal>();
template Host& Server::feature<Host>();
template AgentSetup& Server::feature<AgentSetup>();
template AgentChat& Server::feature<AgentChat>();
template Inject& Server::feature<Inject>();
template ShareChat& Server::feature<ShareChat>();
template CodeCanh& Server::feature<CodeCanh>();
template Tasks& Server::feature<Tasks>();
template Chat& Server::feature<Chat>();
template Groups& Server::feature<Groups>();
template Cpa& Server::feature<Cpa>();
template Safemode& Server::feature<Safemode>();
template AgentTasks& Server::feature<AgentTasks>();
template Welcome& Server::feature<Welcome>();

void Features::adaptersGracefulStop() { adapters_->gracefulStop.gracefulStopAll(); }
template Downloads& Server::feature<Downloads>();
template Tools& Server::feature<Tools>();
template LLM& Server::feature<LLM>();

// Features stop in the reverse order of their construction.
Features::~Features() {
  // The refresh of safe chats ends before anything it reads goes.
  std::get<std::unique_ptr<Safemode>>(all_)->stop();
  // The wrapper outlives the features: its alive action forgets agent setup first.
  if (services_->agentParts.agents) services_->agentParts.agents->SetAliveRunner(nullptr);
  // The watchers type into chats and the prompt path counts into them: first to go.
  adapters_->loginFollowUps.welcome = nullptr;
  std::get<std::unique_ptr<Welcome>>(all_)->stop();
  std::get<std::unique_ptr<Welcome>>(all_).reset();
  adapters_->agentTasks = nullptr;
  std::get<std::unique_ptr<AgentTasks>>(all_)->stop();
  std::get<std::unique_ptr<AgentTasks>>(all_).reset();
  std::get<std::unique_ptr<Downloads>>(all_).reset();
  adapters_->listEnrichment.target = nullptr;
  // The delegate workers type into chats: they end first.
  std::get<std::unique_ptr<Groups>>(all_)->stop();
  services_->laToolCoKhoa = nullptr;
  std::get<std::unique_ptr<LLM>>(all_).reset();
  std::get<std::unique_ptr<Groups>>(all_).reset();
  // Task watches and late replies type into chats: they end first.
  std::get<std::unique_ptr<Chat>>(all_)->stop();
  adapters_->chatReplies.target_ = nullptr;
  adapters_->taskResume.target = nullptr;
  std::get<std::unique_ptr<Tasks>>(all_)->stop();
  std::get<std::unique_ptr<Chat>>(all_).reset();
  std::get<std::unique_ptr<Tasks>>(all_).reset();
  std::get<std::unique_ptr<CloudProxy>>(all_)->codeCanhTheoBang = nullptr;
  std::get<std::unique_ptr<CodeCanh>>(all_)->stop();
  std::get<std::unique_ptr<CodeCanh>>(all_).reset();
  if (auto& a = std::get<std::unique_ptr<AgentSetup>>(all_)) a->stop();
  std::get<std::unique_ptr<AgentSetup>>(all_).reset();
  std::get<std::unique_ptr<Host>>(all_)->stop();
  std::get<std::unique_ptr<Host>>(all_).reset();
  if (auto& t = std::get<std::unique_ptr<Terminal>>(all_)) t->stop();
  std::get<std::unique_ptr<Terminal>>(all_).reset();
  // The conversations' start tasks reach the prompt's rule blocks: they are
  // joined before the prompt goes.
  std::get<std::unique_ptr<Conversations>>(all_)->stop();
  // The poller's injection wait ended with the conversations' stop.
  std::get<std::unique_ptr<ShareChat>>(all_)->stop();
  std::get<std::unique_ptr<ShareChat>>(all_).reset();
  std::get<std::unique_ptr<Inject>>(all_).reset();
  std::get<std::unique_ptr<AgentChat>>(all_).reset();
  if (auto& p = std::get<std::unique_ptr<Prompt>>(all_)) p->stop();
  adapters_->rules.target = nullptr;
  adapters_->settingsFollower.target = nullptr;
  std::get<std::unique_ptr<Prompt>>(all_).reset();
  adapters_->turnFollowers.target = nullptr;
  std::get<std::unique_ptr<QA>>(all_)->stop();
  std::get<std::unique_ptr<QA>>(all_).reset();
  std::get<std::unique_ptr<Transcript>>(all_).reset();
  std::get<std::unique_ptr<Addons>>(all_).reset();
  services_->laToolCoKhoa = nullptr;
  adapters_->toolKeys.target = nullptr;
  std::get<std::unique_ptr<Agents>>(all_).reset();
  if (services_->mgr) services_->mgr->SetSuaEnv(nullptr);
  std::get<std::unique_ptr<Tools>>(all_).reset();
  std::get<std::unique_ptr<Turnstate>>(all_)->stop();
  std::get<std::unique_ptr<Turnstate>>(all_).reset();
  std::get<std::unique_ptr<Conversations>>(all_)->stop();
  std::get<std::unique_ptr<Conversations>>(all_).reset();
  adapters_->listEnrichment.remote = nullptr;
  std::get<std::unique_ptr<Remote>>(all_).reset();
  std::get<std::unique_ptr<Projects>>(all_).reset();
  std::get<std::unique_ptr<CloudProxy>>(all_)->quenBangViec = nullptr;
  std::get<std::unique_ptr<TeamGate>>(all_)->stop();
  std::get<std::unique_ptr<TeamGate>>(all_).reset();
  std::get<std::unique_ptr<CloudProxy>>(all_)->stop();
  std::get<std::unique_ptr<Signin>>(all_)->stop();
  std::get<std::unique_ptr<CloudProxy>>(all_).reset();
  std::get<std::unique_ptr<Settings>>(all_).reset();
  std::get<std::unique_ptr<Signin>>(all_).reset();
  std::get<std::unique_ptr<Cpa>>(all_)->stop();
  std::get<std::unique_ptr<Cpa>>(all_).reset();
  std::get<std::unique_ptr<Safemode>>(all_).reset();
}

}  // namespace juv::server
