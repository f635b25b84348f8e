// What the conversation start of the wrapper reaches in the rest of the
// host: the recipe table for the session manager's keyless start, the Codex
// argument adjustments and session discovery.
#include "internal/agents/recipes.h"
#include "internal/juvagent/codexargs.h"
#include "internal/juvagent/sessions.h"
#include "internal/server/sessions_wiring.h"

namespace juv::server {

void noiKhoiDongAgent(AgentParts& p) {
  namespace hook = agentspawn::hook;
  hook::Behaviors = [](const std::string& id) -> std::optional<agentspawn::Behavior> {
    auto it = agents::Behaviors().find(id);
    if (it == agents::Behaviors().end()) return std::nullopt;
    return agentspawn::Behavior{it->second.SpawnBinNames, it->second.StartArgs};
  };
  hook::SpawnRecipe = [](const std::string& id, const std::string& sid, const std::string& cwd, bool safe,
                         const std::set<std::string>&) -> std::optional<std::vector<std::string>> {
    auto r = agents::SpawnRecipe(id, agents::SpawnOpts{sid, cwd, safe, nullptr});
    if (!r) return std::nullopt;
    return r->Args;
  };
  hook::EnsureFixedModel = agents::EnsureFixedModel;
  hook::StripMiniFlag = agents::StripMiniFlag;
  hook::EnsureCodexNoSandbox = agents::EnsureCodexNoSandbox;
  hook::StripCodexScrollback = juvagent::StripCodexScrollback;

  agentwrapper::Links l;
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
  l.runPreStart = juvagent::RunPreStart;
  p.agents->SetLinks(std::move(l));
}

}  // namespace juv::server
