// What the conversation start of the wrapper reaches in the rest of the
// host: the recipe table for the session manager's keyless start, the Codex
// argument adjustments and session discovery.
#include "internal/agents/catalog.h"
#include "internal/agents/recipes.h"
#include "internal/auth/token.h"
#include "internal/installkit/agentcli.h"
#include "internal/juvagent/codexargs.h"
#include "internal/juvagent/sessions.h"
#include "internal/manhinh/man_hinh_ao.h"
#include "internal/server/sessions_wiring.h"
#include "pkg/cpa/paths.h"

namespace juv::server {

namespace {

// The session manager's per-agent behaviour in this host: the built-in agent
// table, the argument adjusters and the emulator switch. What is not here
// keeps the neutral answer of the base class.
class HostAgentRecipes final : public agentspawn::AgentRecipes {
 public:
  using Args = std::vector<std::string>;

  std::optional<agentspawn::Behavior> Behaviors(const std::string& id) override {
    auto it = agents::Behaviors().find(id);
    if (it == agents::Behaviors().end()) return std::nullopt;
    return agentspawn::Behavior{it->second.SpawnBinNames, it->second.StartArgs};
  }
  std::optional<Args> SpawnRecipe(const std::string& id, const std::string& sid, const std::string& cwd, bool safe,
                                  const std::set<std::string>&) override {
    auto r = agents::SpawnRecipe(id, agents::SpawnOpts{sid, cwd, safe, nullptr});
    if (!r) return std::nullopt;
    return r->Args;
  }
  Args EnsureFixedModel(const std::string& id, const Args& a) override { return agents::EnsureFixedModel(id, a); }
  Args StripMiniFlag(const std::string& id, const Args& a) override { return agents::StripMiniFlag(id, a); }
  Args EnsureCodexNoSandbox(const std::string& id, const Args& a) override {
    return agents::EnsureCodexNoSandbox(id, a);
  }
  Args StripCodexScrollback(const std::string& id, const Args& a) override {
    return juvagent::StripCodexScrollback(id, a);
  }
  Args OpencodeEnv(const Args& base) override { return juvagent::OpencodeEnv(base); }
  bool VtEmuBat() override { return manhinh::vtEmuBat(auth::DuocVTEmuCanary); }
  std::vector<agentspawn::Extra> ExtraSao() override {
    std::vector<agentspawn::Extra> out;
    for (const auto& e : agents::ExtraSao()) out.push_back({e.spec.ID, e.spec.Name, e.SpawnMode});
    return out;
  }
  Result<std::string> EnsureGitBash() override { return installkit::EnsureGitBash(nullptr); }
};

}  // namespace

std::shared_ptr<agentspawn::AgentRecipes> hostAgentRecipes() { return std::make_shared<HostAgentRecipes>(); }

void noiKhoiDongAgent(AgentParts& p, AgentStartSteps steps) {
  agentwrapper::Links l;
  l.proxyReady = [] { return cpa::daCai(); };
  // pi's side files and licence before it starts, and pi itself when missing.
  l.ensurePiPhoton = installkit::EnsurePiPhoton;
  l.writePiLicenseBeside = installkit::WritePiLicenseBeside;
  l.caiPi = [] { return installkit::caiPi(nullptr, false); };
  l.stripCodexScrollback = juvagent::StripCodexScrollback;
  l.ensureCodexScrollback = juvagent::EnsureCodexScrollback;
  l.ensureCodexModel = juvagent::EnsureCodexModel;
  auto found = [](const juvagent::SessionList& in) {
    std::vector<agentwrapper::foundSession> out;
    for (const auto& s : in.sessions) out.push_back({s.ID, s.Mtime});
    return std::pair{out, in.listable};
  };
  l.discoverSessions = [found](const std::string& agent, const std::string& cwd) {
    return found(juvagent::ListSessions(agent, cwd));
  };
  l.discoverSessionsCLI = [found](const std::string& agent, const std::string& cwd, const std::string& program) {
    return found(juvagent::ListSessionsCLI(agent, cwd, program));
  };
  l.sessionAlive = juvagent::SessionAlive;
  l.sessionPath = juvagent::SessionPath;
  l.runPreStart = [pre = std::move(steps.preStart)](const std::string& agent, const std::string& cwd) {
    auto it = pre.find(agent);
    juvagent::RunPreStart(agent, cwd, it == pre.end() ? nullptr : it->second);
  };
  l.stopHookCmd = std::move(steps.stopHookCmd);
  p.agents->SetLinks(std::move(l));
}

}  // namespace juv::server
