// A test double of the recipes that keeps another object's answers: it
// passes every call on to the inner recipes, and a test overrides only what
// it changes. The composed per-agent methods are not passed on, so they are
// built from this object's answers, overrides included.
#pragma once
#include <memory>
#include <utility>

#include "internal/agentspawn/command.h"
#include "internal/agentspawn/ptysession.h"
#include "internal/agentspawn/recipes.h"
#include "internal/agentspawn/screen.h"

namespace juv::agentspawn::testing {

class ForwardingRecipes : public AgentRecipes {
 public:
  explicit ForwardingRecipes(std::shared_ptr<AgentRecipes> inner) : inner_(std::move(inner)) {}

  std::string ChanDoan(const std::string& name, const std::string& text) override {
    return inner_->ChanDoan(name, text);
  }
  std::vector<std::string> UserBinDirs(const std::string& home) override { return inner_->UserBinDirs(home); }
  std::vector<Extra> ExtraSao() override { return inner_->ExtraSao(); }
  std::optional<Behavior> Behaviors(const std::string& agentID) override { return inner_->Behaviors(agentID); }
  std::optional<std::vector<std::string>> SpawnRecipe(const std::string& agentID, const std::string& sessionID,
                                                      const std::string& cwd, bool safeMode,
                                                      const std::set<std::string>& inUse) override {
    return inner_->SpawnRecipe(agentID, sessionID, cwd, safeMode, inUse);
  }
  std::vector<std::string> EnsureFixedModel(const std::string& agentID, const std::vector<std::string>& args) override {
    return inner_->EnsureFixedModel(agentID, args);
  }
  std::vector<std::string> StripMiniFlag(const std::string& agentID, const std::vector<std::string>& args) override {
    return inner_->StripMiniFlag(agentID, args);
  }
  std::vector<std::string> StripCodexScrollback(const std::string& agentID,
                                                const std::vector<std::string>& args) override {
    return inner_->StripCodexScrollback(agentID, args);
  }
  std::vector<std::string> EnsureCodexNoSandbox(const std::string& agentID,
                                                const std::vector<std::string>& args) override {
    return inner_->EnsureCodexNoSandbox(agentID, args);
  }
  std::vector<std::string> EnsureCodexNoDaemon(const std::string& agentID, const std::string& program,
                                               const std::vector<std::string>& args) override {
    return inner_->EnsureCodexNoDaemon(agentID, program, args);
  }
  void StopCodexDaemonOnResume(const std::string& agentID, const std::string& program,
                               const std::vector<std::string>& args, const std::vector<std::string>& env) override {
    inner_->StopCodexDaemonOnResume(agentID, program, args, env);
  }
  std::vector<std::string> OpencodeEnv(const std::vector<std::string>& base) override {
    return inner_->OpencodeEnv(base);
  }
  std::string PiBin() override { return inner_->PiBin(); }
  std::string KeppoHarness() override { return inner_->KeppoHarness(); }
  Status EnsurePiModelsJSON(int port) override { return inner_->EnsurePiModelsJSON(port); }
  Result<std::string> EnsurePiModelsJSONFor(int port, const std::string& key) override {
    return inner_->EnsurePiModelsJSONFor(port, key);
  }
  Status EnsurePiSettings() override { return inner_->EnsurePiSettings(); }
  Status EnsurePiHeaderExtension() override { return inner_->EnsurePiHeaderExtension(); }
  Result<std::string> EnsureGitBash() override { return inner_->EnsureGitBash(); }
  Status EnsurePiShellPath(const std::string& bash) override { return inner_->EnsurePiShellPath(bash); }
  void ChuanBiTepPhienPi(const std::string& dir, std::vector<std::string>& env,
                         const std::vector<std::string>& args) override {
    inner_->ChuanBiTepPhienPi(dir, env, args);
  }
  std::string CapKhoaToolChu(const std::string& owner, const std::string& detail) override {
    return inner_->CapKhoaToolChu(owner, detail);
  }
  void ThuKhoaTool(const std::string& key) override { inner_->ThuKhoaTool(key); }
  KetQuaChanDoan ChanDoanThoatSom(Manager& m, const std::string& key, const std::string& name,
                                  const std::string& agentID, const std::vector<std::string>& args,
                                  const std::string& werr, bool fastExit, const std::string& outSnap,
                                  const std::string& tailSnap) override {
    return inner_->ChanDoanThoatSom(m, key, name, agentID, args, werr, fastExit, outSnap, tailSnap);
  }
  void TheoDoiLoiModel(Manager& m, Session& s) override { inner_->TheoDoiLoiModel(m, s); }
  void DungTheoDoiLoiModel(Session& s) override { inner_->DungTheoDoiLoiModel(s); }
  void DongHopWhatsNew(Manager& m, Session& s, const std::string& chunk) override {
    inner_->DongHopWhatsNew(m, s, chunk);
  }
  Result<std::shared_ptr<PtySession>> MoPTY(const Cmd& cmd, uint16_t rows, uint16_t cols) override {
    return inner_->MoPTY(cmd, rows, cols);
  }
  std::unique_ptr<ScrollFilter> MoiScrollFilter(int rows) override { return inner_->MoiScrollFilter(rows); }
  bool VtEmuBat() override { return inner_->VtEmuBat(); }

 private:
  std::shared_ptr<AgentRecipes> inner_;
};

}  // namespace juv::agentspawn::testing
