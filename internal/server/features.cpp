#include "internal/server/features.h"

#include "internal/agentwrapper/wrapper.h"
#include "internal/server/convs.h"
#include "internal/server/prompt_submit.h"
#include "internal/server/rule_blocks.h"
#include "internal/server/sessions_wiring.h"
#include "internal/server/affix.h"

namespace juv::server {

namespace {

// The conversations' session record, as convs.h offers it.
class ConvSessionsAdapter final : public ConvSessions {
 public:
  explicit ConvSessionsAdapter(Server& s) : s_(s) {}
  void setConvSession(int64_t conv, const std::string& sid, const std::string& folder,
                      const std::string& label) override {
    server::setConvSession(s_, conv, sid, folder, label);
  }

 private:
  Server& s_;
};

// The prompt box's submission path over the terminal socket's message.
class PromptBoxAdapter final : public PromptBox {
 public:
  explicit PromptBoxAdapter(Server& s) : s_(s) {}
  void fromSocket(const std::string& key, bool slashCap, bool originTinCay, const nlohmann::ordered_json& nguon,
                  std::function<void(const std::string&)> gui, const agentspawn::WSMessage& m) override {
    PromptSocket sock;
    sock.key = key;
    sock.slashCap = slashCap;
    sock.originTinCay = originTinCay;
    sock.nguon = nguon;
    sock.gui = std::move(gui);
    xuLyPromptWS(s_, sock, m);
  }

 private:
  Server& s_;
};

class FrameViewAdapter final : public FrameView {
 public:
  bool rodivazBat() override { return server::rodivazBat(); }
};

// Projects' folder rules for the conversations' starts.
struct FoldersOfProjects final : ProjectFolders {
  std::string spawnCwd(const std::string& projectFolder, const std::string& sessionID,
                       const std::string& sessionFolder, int64_t conv) override {
    return spawnCwdForConv(projectFolder, sessionID, sessionFolder, conv);
  }
};

// The prompt area's rule blocks (rule_blocks.h) for the conversations' starts.
struct RuleBlocksOfPrompt final : RuleBlocks {
  explicit RuleBlocksOfPrompt(Services& s) : s(s) {}
  void luatNenTheoConv(const std::string& folder, const std::string& agentID, int64_t conv) override {
    server::luatNenTheoConv(s.core.get(), conv, folder, agentID);
  }
  void nhacToolDamBao(const std::string& folder, const std::string& agentID, int64_t) override {
    server::nhacToolDamBao(folder, agentID);
  }
  Services& s;
};

// What follows a sign-in, through today's free functions of the add-on and
// first-run install features.
class LegacyLoginFollowUps : public LoginFollowUps {
 public:
  void dongBoTuCaiNen(bool force) override { server::dongBoTuCaiNen(force); }
  void onBootInstallLoggedIn() override { server::onBootInstallLoggedIn(); }
};
LegacyLoginFollowUps loginFollowUps;

// The prompt affixes' cache, through its free function.
class LegacySettingsCaches : public SettingsCaches {
 public:
  void affixXoaNhoTam() override { server::affixXoaNhoTam(); }
};
LegacySettingsCaches settingsCaches;

}  // namespace

// Seams of the add-on and first-run install features; they do nothing until
// those features land.
void dongBoTuCaiNen(bool /*force*/) {}
void onBootInstallLoggedIn() {}


struct Features::Adapters {
  explicit Adapters(Services& s) : rules(s) {}
  FoldersOfProjects folders;
  RuleBlocksOfPrompt rules;
};

Features::Features(Services& s, Server& legacy)
    : legacy_(legacy),
      adapters_(std::make_unique<Adapters>(s)),
      convSessions_(std::make_unique<ConvSessionsAdapter>(legacy)),
      promptBox_(std::make_unique<PromptBoxAdapter>(legacy)),
      frameView_(std::make_unique<FrameViewAdapter>()) {
  std::get<std::unique_ptr<Signin>>(all_) = std::make_unique<Signin>(s, loginFollowUps);
  std::get<std::unique_ptr<Settings>>(all_) = std::make_unique<Settings>(s, settingsCaches);
  std::get<std::unique_ptr<CloudProxy>>(all_) = std::make_unique<CloudProxy>(s);
  std::get<std::unique_ptr<Projects>>(all_) = std::make_unique<Projects>(s);
  // The features not built yet are their null objects (ConvSeams' defaults).
  ConvSeams convSeams;
  convSeams.folders = &adapters_->folders;
  convSeams.rules = &adapters_->rules;
  std::get<std::unique_ptr<Conversations>>(all_) = std::make_unique<Conversations>(s, convSeams);
  std::get<std::unique_ptr<Agents>>(all_) =
      std::make_unique<Agents>(s, s.agentParts.agents.get(), noTools_, noPlaylists_, noAddonKeys_);
  std::get<std::unique_ptr<Addons>>(all_) = std::make_unique<Addons>(s);
  std::get<std::unique_ptr<Transcript>>(all_) = std::make_unique<Transcript>(s);
  std::get<std::unique_ptr<Terminal>>(all_) =
      std::make_unique<Terminal>(s, *convSessions_, *promptBox_, *frameView_);
  std::get<std::unique_ptr<Host>>(all_) = std::make_unique<Host>(s, *std::get<std::unique_ptr<Addons>>(all_));
}

// Features stop in the reverse order of their construction.
Features::~Features() {
  std::get<std::unique_ptr<Host>>(all_)->stop();
  std::get<std::unique_ptr<Host>>(all_).reset();
  if (auto& t = std::get<std::unique_ptr<Terminal>>(all_)) t->stop();
  std::get<std::unique_ptr<Terminal>>(all_).reset();
  std::get<std::unique_ptr<Transcript>>(all_).reset();
  std::get<std::unique_ptr<Addons>>(all_).reset();
  std::get<std::unique_ptr<Agents>>(all_).reset();
  std::get<std::unique_ptr<Conversations>>(all_)->stop();
  std::get<std::unique_ptr<Conversations>>(all_).reset();
  std::get<std::unique_ptr<Projects>>(all_).reset();
  std::get<std::unique_ptr<CloudProxy>>(all_)->stop();
  std::get<std::unique_ptr<Signin>>(all_)->stop();
  std::get<std::unique_ptr<CloudProxy>>(all_).reset();
  std::get<std::unique_ptr<Settings>>(all_).reset();
  std::get<std::unique_ptr<Signin>>(all_).reset();
}

// --- the old server files' calls into projects and conversations ---

void setConvSession(Server& s, int64_t conv, const std::string& sid, const std::string& folder,
                    const std::string& label) {
  s.features().get<Conversations>().setConvSession(conv, sid, folder, label);
}

std::string convSpawnCwd(Server& s, int64_t conv) { return s.features().get<Conversations>().convSpawnCwd(conv); }

std::string modelTierBangTai(Server& s) { return s.features().get<Conversations>().modelTierBangTai(); }

}  // namespace juv::server
