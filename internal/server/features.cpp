#include "internal/server/features.h"

#include "internal/agentwrapper/wrapper.h"
#include "internal/server/convs.h"
#include "internal/server/prompt_submit.h"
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

}  // namespace

Features::Features(Services& s, Server& legacy)
    : legacy_(legacy),
      convSessions_(std::make_unique<ConvSessionsAdapter>(legacy)),
      promptBox_(std::make_unique<PromptBoxAdapter>(legacy)),
      frameView_(std::make_unique<FrameViewAdapter>()) {
  std::get<std::unique_ptr<Agents>>(all_) =
      std::make_unique<Agents>(s, s.agentParts.agents.get(), noTools_, noPlaylists_, noAddonKeys_);
  std::get<std::unique_ptr<Addons>>(all_) = std::make_unique<Addons>(s);
  std::get<std::unique_ptr<Transcript>>(all_) = std::make_unique<Transcript>(s);
  std::get<std::unique_ptr<Terminal>>(all_) =
      std::make_unique<Terminal>(s, *convSessions_, *promptBox_, *frameView_);
}

// Features stop in the reverse order of their construction.
Features::~Features() {
  if (auto& t = std::get<std::unique_ptr<Terminal>>(all_)) t->stop();
  std::get<std::unique_ptr<Terminal>>(all_).reset();
  std::get<std::unique_ptr<Transcript>>(all_).reset();
  std::get<std::unique_ptr<Addons>>(all_).reset();
  std::get<std::unique_ptr<Agents>>(all_).reset();
}

}  // namespace juv::server
