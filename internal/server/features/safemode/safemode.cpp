#include "internal/server/features/safemode/safemode.h"

#include "internal/agentwrapper/wrapper.h"

namespace juv::server {

void datHooksMacDinh(Safemode& m, Services& s, std::function<std::string(int64_t)> spawnCwd);

Safemode::Safemode(Services& s, std::function<std::string(int64_t conv)> spawnCwd) : s_(s) {
  datHooksMacDinh(*this, s, std::move(spawnCwd));
  agentwrapper::Wrapper* w = s.agentParts.agents.get();
  if (!w) return;
  agentwrapper::Links l;
  l.safeCheck = [this](const std::string& agent, const std::string& cwd, bool wasm) {
    return safeCheck(agent, cwd, wasm);
  };
  l.chuyenCheDo = [this](const std::string& key, bool safe, bool wasm) { return chuyenCheDo(key, safe, wasm); };
  l.apDungSafe = [](const std::string& agent, const std::string& key, const std::string& cwd,
                    const std::string& runPath, const agents::ArgList& args,
                    const agentwrapper::SafeOpts& so) -> Result<agentwrapper::SafePrep> {
    juvafe::Opts o;
    if (so.versionProbe)
      o.Version = [probe = so.versionProbe](const std::string& p) -> Result<std::string> { return probe(p); };
    o.CLIPath = so.programPath;
    o.StopHook = so.stopHook;
    auto r = apDungSafe(agent, key, cwd, runPath, args, o);
    if (!r.ok()) return Err(KindSafeError, r.error().msg);
    return agentwrapper::SafePrep{r->args, r->env};
  };
  l.locEnv = [](const std::vector<std::string>& env) { return juvafe::LocEnv(env); };
  l.dangKyAgentAnToan = [this](const std::string& key, const std::string& agent, const std::string& cwd, bool safe) {
    dangKyAgentAnToan(key, agent, cwd, safe);
  };
  l.cliVersion = [](const std::string& path) { return cliVersion(path).value_or(""); };
  w->SetSafeLinks(l);
}

// The host socket's callbacks reach this feature: it closes first.
void Safemode::stop() {
  sock_.reset();
  tasks_.Stop();
}

Safemode::~Safemode() {
  sock_.reset();
  tasks_.Stop();
  // The wrapper outlives this feature: its safe-mode links go first.
  if (agentwrapper::Wrapper* w = s_.agentParts.agents.get()) w->SetSafeLinks(agentwrapper::Links{});
}

}  // namespace juv::server
