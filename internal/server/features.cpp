#include "internal/server/features.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "internal/agentwrapper/wrapper.h"
#include "internal/auth/client.h"
#include "internal/juvagent/sessions.h"
#include "internal/server/features/prompt/affix.h"
#include "internal/server/features/prompt/long_prompt.h"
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

class FrameViewAdapter final : public FrameView {
 public:
  bool rodivazBat() override { return server::rodivazBat(); }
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

}  // namespace

struct Features::Adapters {
  Adapters(Services& s, Features& f) : convSessions(f), convPrompts(s, f), convFinder(f), rewrites(s, f) {}
  ConvSessionsAdapter convSessions;
  ConvPromptsAdapter convPrompts;
  ConvFinderAdapter convFinder;
  FrameViewAdapter frameView;
  FoldersOfProjects folders;
  LateRuleBlocks rules;
  NoLoginFollowUps loginFollowUps;  // until the add-on and first-run installs land
  LateSettingsFollower settingsFollower;
  PromptRewritesAdapter rewrites;
  PersonaPrompts persona;  // until the persona and free-model features land
};

Features::Features(Services& s) : services_(&s), adapters_(std::make_unique<Adapters>(s, *this)) {
  Adapters& a = *adapters_;
  std::get<std::unique_ptr<Signin>>(all_) = std::make_unique<Signin>(s, a.loginFollowUps);
  std::get<std::unique_ptr<Settings>>(all_) = std::make_unique<Settings>(s, a.settingsFollower);
  std::get<std::unique_ptr<CloudProxy>>(all_) = std::make_unique<CloudProxy>(s);
  std::get<std::unique_ptr<Projects>>(all_) = std::make_unique<Projects>(s);
  // The features not built yet are their null objects (ConvSeams' defaults).
  ConvSeams convSeams;
  convSeams.folders = &a.folders;
  convSeams.rules = &a.rules;
  std::get<std::unique_ptr<Conversations>>(all_) = std::make_unique<Conversations>(s, convSeams);
  // The screen decider, the banner hold, answer capture, the browser add-on
  // hub and the chat harness are not built: their null objects.
  TurnSeams turnSeams;
  turnSeams.finder = &a.convFinder;
  std::get<std::unique_ptr<Turnstate>>(all_) = std::make_unique<Turnstate>(s, turnSeams);
  std::get<std::unique_ptr<Agents>>(all_) =
      std::make_unique<Agents>(s, s.agentParts.agents.get(), noTools_, noPlaylists_, noAddonKeys_);
  std::get<std::unique_ptr<Addons>>(all_) = std::make_unique<Addons>(s);
  std::get<std::unique_ptr<Transcript>>(all_) = std::make_unique<Transcript>(s);
  auto& prompt = std::get<std::unique_ptr<Prompt>>(all_) = std::make_unique<Prompt>(s, a.convPrompts, a.convSessions);
  a.rules.target = prompt.get();
  a.settingsFollower.target = prompt.get();
  std::get<std::unique_ptr<Terminal>>(all_) = std::make_unique<Terminal>(s, a.convSessions, *prompt, a.frameView);
  std::get<std::unique_ptr<Host>>(all_) = std::make_unique<Host>(s, *std::get<std::unique_ptr<Addons>>(all_));
  // The add-on seam, the Codex repair and the persona's readiness are their
  // null objects until those features land.
  auto& setup = std::get<std::unique_ptr<AgentSetup>>(all_) = std::make_unique<AgentSetup>(s, AgentSetupSeams{});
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
  auto& inject = std::get<std::unique_ptr<Inject>>(all_) = std::make_unique<Inject>(s, inj);
  std::get<std::unique_ptr<ShareChat>>(all_) = std::make_unique<ShareChat>(s, *inject, *chat, auth::DeviceID());
}

Features* buildFeatures(Services& s) {
  auto* f = new Features(s);
  // The session manager's hooks into the conversations, once every feature is built.
  f->get<Conversations>().dungConvParts();
  f->get<ShareChat>().startShareChatRemotePoller();
  return f;
}

void Server::QuetAgent() { features_->get<AgentSetup>().scanAgents(false); }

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
template Projects& Server::feature<Projects>();
template Conversations& Server::feature<Conversations>();
template Turnstate& Server::feature<Turnstate>();
template Agents& Server::feature<Agents>();
template Addons& Server::feature<Addons>();
template Transcript& Server::feature<Transcript>();
template Prompt& Server::feature<Prompt>();
template Terminal& Server::feature<Terminal>();
template Host& Server::feature<Host>();
template AgentSetup& Server::feature<AgentSetup>();
template AgentChat& Server::feature<AgentChat>();
template Inject& Server::feature<Inject>();
template ShareChat& Server::feature<ShareChat>();

// Features stop in the reverse order of their construction.
Features::~Features() {
  // The wrapper outlives the features: its alive action forgets agent setup first.
  if (services_->agentParts.agents) services_->agentParts.agents->SetAliveRunner(nullptr);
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
  std::get<std::unique_ptr<Transcript>>(all_).reset();
  std::get<std::unique_ptr<Addons>>(all_).reset();
  std::get<std::unique_ptr<Agents>>(all_).reset();
  std::get<std::unique_ptr<Turnstate>>(all_)->stop();
  std::get<std::unique_ptr<Turnstate>>(all_).reset();
  std::get<std::unique_ptr<Conversations>>(all_)->stop();
  std::get<std::unique_ptr<Conversations>>(all_).reset();
  std::get<std::unique_ptr<Projects>>(all_).reset();
  std::get<std::unique_ptr<CloudProxy>>(all_)->stop();
  std::get<std::unique_ptr<Signin>>(all_)->stop();
  std::get<std::unique_ptr<CloudProxy>>(all_).reset();
  std::get<std::unique_ptr<Settings>>(all_).reset();
  std::get<std::unique_ptr<Signin>>(all_).reset();
}

}  // namespace juv::server
