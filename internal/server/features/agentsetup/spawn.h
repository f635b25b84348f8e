// The pieces of agent setup that run programs and judge them: the fixed id
// lists, display names, the worker environment of headless runs, the
// bounded probe run and the test-run verdict.
#pragma once
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace juv::server::agentsetup {

// The setup screen's ids, in its order.
const std::vector<std::string>& agentSetupOrder();
bool laAgentSetup(const std::string& id);
// Always on: never unregistered nor uninstalled.
bool laAgentHeThong(const std::string& id);

// "codex" → "Codex"; "" for a blank id.
std::string tenDep(const std::string& id);
// Never empty for a non-empty id.
std::string agentDisplayName(const std::string& id);

// The environment of every headless agent run: base without colour forcing,
// then extra and the host's address, each set by name (a later value of a
// name replaces the earlier one), then the host's folders first on PATH.
std::vector<std::string> agentWorkerEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra,
                                        const std::string& hostURL);
// The current process's environment.
std::vector<std::string> hostEnv();

// The port of scheme://host:port/..., "" without one.
std::string urlPort(const std::string& url);

// "15s", "1m30s", "2h0m0s".
std::string durationText(std::chrono::seconds d);

struct ProbeResult {
  bool ok = false;
  std::string text;  // the trimmed output, or the failure text
};
// A bounded headless run: argument list, standard input from /dev/null,
// output and errors together; the process group is killed at the time-out.
ProbeResult probeRun(const std::string& path, const std::vector<std::string>& args, std::chrono::seconds timeout,
                     const std::vector<std::string>& env);

struct Verdict {
  std::string status;  // "ok", "fail" or "reinstall"
  std::string message;
};
inline constexpr std::chrono::seconds kSpawnTestTimeout{15};
// spec: the spawn spec's agents map (may be null).
Verdict spawnTestAgent(const std::string& id, const std::string& path, const nlohmann::json* spec,
                       const std::vector<std::string>& env, std::chrono::seconds timeout = kSpawnTestTimeout);
// The test arguments the spec gives id, else "--version".
std::vector<std::string> testArgs(const std::string& id, const nlohmann::json* spec);

// Codex's native programs of an install (from its package folders), and
// whether one of them has the Code Mode companion beside it ("" when complete).
std::vector<std::string> codexExeTuTepDS(const std::string& codexPath, const std::string& npmPrefix);
std::string kiemCodexDuBo(const std::string& codexPath, const std::string& npmPrefix);
// The host's private npm folder.
std::string npmPrefix();

}  // namespace juv::server::agentsetup
