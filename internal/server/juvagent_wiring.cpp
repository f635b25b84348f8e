// Session discovery on disk and the pre-start step, as the wrapper reaches
// them; OpenCode's no-self-update environment for every program the host starts.
#include "internal/juvagent/sessions.h"
#include "internal/server/sessions_wiring.h"

namespace juv::server {

namespace {

std::pair<std::vector<agentwrapper::foundSession>, bool> found(const juvagent::SessionList& l) {
  std::vector<agentwrapper::foundSession> out;
  out.reserve(l.sessions.size());
  for (const auto& s : l.sessions) out.push_back({s.ID, s.Mtime});
  return {std::move(out), l.listable};
}

}  // namespace

void noiPhienJuvagent(agentwrapper::Links& l) {
  juvagent::ApplyOpencodeEnv();
  agentspawn::hook::OpencodeEnv = juvagent::OpencodeEnv;

  l.discoverSessions = [](const std::string& agentID, const std::string& cwd) {
    return found(juvagent::ListSessions(agentID, cwd));
  };
  l.discoverSessionsCLI = [](const std::string& agentID, const std::string& cwd, const std::string& program) {
    return found(juvagent::ListSessionsCLI(agentID, cwd, program));
  };
  l.sessionAlive = juvagent::SessionAlive;
  l.sessionPath = juvagent::SessionPath;
  l.runPreStart = juvagent::RunPreStart;
}

}  // namespace juv::server
