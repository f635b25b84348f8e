#include "internal/server/features.h"

#include "internal/agentwrapper/wrapper.h"
#include "internal/server/convs.h"
#include "internal/server/sessions_wiring.h"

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

// The prompt history, the session folders and the tier table of the
// conversations, as convs.h offers them.
class ConvPromptsAdapter final : public ConvPrompts {
 public:
  explicit ConvPromptsAdapter(Server& s) : s_(s) {}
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
  std::string convSpawnCwd(int64_t conv) override { return server::convSpawnCwd(conv); }
  nlohmann::ordered_json modelTierBang() override { return modelTierBangHienThi(modelTierBangTai(s_.cloud)); }

 private:
  Server& s_;
};

class FrameViewAdapter final : public FrameView {
 public:
  bool rodivazBat() override { return server::rodivazBat(); }
};

}  // namespace

Features::Features(Services& s, Server& legacy)
    : legacy_(legacy),
      convSessions_(std::make_unique<ConvSessionsAdapter>(legacy)),
      convPrompts_(std::make_unique<ConvPromptsAdapter>(legacy)),
      frameView_(std::make_unique<FrameViewAdapter>()) {
  std::get<std::unique_ptr<Agents>>(all_) =
      std::make_unique<Agents>(s, s.agentParts.agents.get(), noTools_, noPlaylists_, noAddonKeys_);
  std::get<std::unique_ptr<Addons>>(all_) = std::make_unique<Addons>(s);
  std::get<std::unique_ptr<Transcript>>(all_) = std::make_unique<Transcript>(s);
  auto& prompt = std::get<std::unique_ptr<Prompt>>(all_) = std::make_unique<Prompt>(s, *convPrompts_, *convSessions_);
  std::get<std::unique_ptr<Terminal>>(all_) = std::make_unique<Terminal>(s, *convSessions_, *prompt, *frameView_);
  // The conversation start's rule blocks, until the conversations take the
  // RuleBlocks seam themselves.
  RuleBlocks* rules = prompt.get();
  auto& h = convHooks();
  h.luatNenTheoConv = [rules](const std::string& folder, const std::string& agentID, int64_t conv) {
    rules->luatNenTheoConv(folder, agentID, conv);
  };
  h.nhacToolDamBao = [rules](const std::string& folder, const std::string& agentID, int64_t conv) {
    rules->nhacToolDamBao(folder, agentID, conv);
  };
}

// Features stop in the reverse order of their construction.
Features::~Features() {
  if (auto& t = std::get<std::unique_ptr<Terminal>>(all_)) t->stop();
  std::get<std::unique_ptr<Terminal>>(all_).reset();
  if (auto& p = std::get<std::unique_ptr<Prompt>>(all_)) p->stop();
  std::get<std::unique_ptr<Prompt>>(all_).reset();
  std::get<std::unique_ptr<Transcript>>(all_).reset();
  std::get<std::unique_ptr<Addons>>(all_).reset();
  std::get<std::unique_ptr<Agents>>(all_).reset();
}

}  // namespace juv::server
