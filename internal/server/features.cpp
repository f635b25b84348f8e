#include "internal/server/features.h"

#include "internal/server/convs.h"
#include "internal/server/rule_blocks.h"

namespace juv::server {

namespace {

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

}  // namespace

struct Features::Adapters {
  explicit Adapters(Services& s) : rules(s) {}
  FoldersOfProjects folders;
  RuleBlocksOfPrompt rules;
};

Features::Features(Services& s, Server& legacy) : legacy_(legacy), adapters_(std::make_unique<Adapters>(s)) {
  std::get<std::unique_ptr<Projects>>(all_) = std::make_unique<Projects>(s);
  // The features not built yet are their null objects (ConvSeams' defaults).
  ConvSeams convSeams;
  convSeams.folders = &adapters_->folders;
  convSeams.rules = &adapters_->rules;
  std::get<std::unique_ptr<Conversations>>(all_) = std::make_unique<Conversations>(s, convSeams);
}

// Features stop in the reverse order of their construction.
Features::~Features() {
  std::get<std::unique_ptr<Conversations>>(all_)->stop();
  std::get<std::unique_ptr<Conversations>>(all_).reset();
  std::get<std::unique_ptr<Projects>>(all_).reset();
}

// --- the old server files' calls into projects and conversations ---

void setConvSession(Server& s, int64_t conv, const std::string& sid, const std::string& folder,
                    const std::string& label) {
  s.features().get<Conversations>().setConvSession(conv, sid, folder, label);
}

std::string convSpawnCwd(Server& s, int64_t conv) { return s.features().get<Conversations>().convSpawnCwd(conv); }

std::string modelTierBangTai(Server& s) { return s.features().get<Conversations>().modelTierBangTai(); }

}  // namespace juv::server
