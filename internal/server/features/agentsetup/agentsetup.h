// Agent setup: the host finds the agent programs on the machine, test-runs
// one on demand, lets the owner switch it on or off or unregister it, and
// accepts a program an installer agent registers or a scan a scanning agent
// delivers; plus the live probe and the one-shot JSON runs of a conversation.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::agentstore {
class Store;
}

namespace juv::server {

struct AgentSetupSeams {
  AgentAddons* addons = &AgentAddons::none();
  CodexRepair* codex = &CodexRepair::none();
  PersonaReady* persona = &PersonaReady::none();
  TeamRights* teams = &TeamRights::none();
};

class AgentSetup {
 public:
  AgentSetup(Services& s, AgentSetupSeams seams);
  ~AgentSetup();
  AgentSetup(const AgentSetup&) = delete;
  AgentSetup& operator=(const AgentSetup&) = delete;
  // Ends running probes and stream runs and joins them.
  void stop();

  // GET /reg and the routes under /api/agent-setup/.
  void handleAgentReg(ResponseWriter& w, Request& r);
  void handleAgentSetupSpawnTest(ResponseWriter& w, Request& r);
  void handleAgentSetupUnregister(ResponseWriter& w, Request& r);
  void handleAgentSetupBat(ResponseWriter& w, Request& r);
  void handleAgentSetupSpec(ResponseWriter& w, Request& r);

  // The routes under /api/agents-scan/.
  void handleAgentsScanInfo(ResponseWriter& w, Request& r);
  void handleAgentsScanStatus(ResponseWriter& w, Request& r);
  void handleAgentsScanProfiles(ResponseWriter& w, Request& r);
  void handleAgentsScanAck(ResponseWriter& w, Request& r);
  void handleAgentsScanReset(ResponseWriter& w, Request& r);
  void handleAgentsScanIngest(ResponseWriter& w, Request& r);
  void handleAgentsScanProbeStream(ResponseWriter& w, Request& r);

  // POST /api/conv/json-oneshot.
  void handleConvJSONOneshot(ResponseWriter& w, Request& r);

  // Detection of every catalogue agent stored as the agent store's scan;
  // with onlyWhenOld, only when the last scan is more than a minute old.
  void scanAgents(bool onlyWhenOld);
  // The verdict status of the agent's stored path ("fail" without one).
  std::string verifyAgentInstalled(const std::string& id);
  // The agent's program: configuration, detection, then the delivered scan.
  std::string resolveAgentBinPath(const std::string& id);
  // The spawn spec's agents map from the cloud, or null.
  std::optional<nlohmann::json> fetchSpawnSpec();
  // The host start's background installs: the pinned OpenCode, registered
  // when it is the host's own, then pi.
  void tuCaiAgentCLI();
  // Records an installed program in the agent store and the agents
  // configuration; status "" leaves the verdict alone. Failures are ignored.
  void regAgentIntoJUV(const std::string& id, const std::string& path, const std::string& status);
  // The worker environment with the host's address.
  std::vector<std::string> workerEnv(const std::vector<std::string>& extra);

 private:
  struct StoreRef;
  StoreRef openStore();
  bool proofOr403(ResponseWriter& w, const Request& r);
  void changed(const nlohmann::ordered_json& ev);
  // Registration's verdict step: configuration, module, verdict stored.
  std::pair<std::string, std::string> testAndStore(agentstore::Store& st, const std::string& id,
                                                   const std::string& path);

  // One-shot JSON runs.
  std::string jsonModeLayPhien(int64_t conv, const std::string& convSession);
  void jsonModeGhiPhien(int64_t conv, const std::string& sid);
  void jsonModeChayStream(int64_t conv, std::string agentID, std::string bin, std::string prompt, std::string streamID,
                          std::string convSession, std::string cwd);
  std::string convCwd(const std::string& sessionCwd, int64_t project);

  Services& s_;
  AgentSetupSeams seams_;
  std::mutex scanMu_;  // one scan at a time; a caller waits for the running one
  std::mutex jsonMu_;
  std::map<int64_t, std::string> jsonModePhien_;
  std::set<std::string> jsonModeCoMau_;
  std::stop_source stopping_;
  safego::TaskGroup tasks_;
};

// Answer text and session id of a one-shot run's whole output.
std::pair<std::string, std::string> jsonModeBocKetQua(const std::string& out);
// Text chunk and session id of one streamed line; marked: sessions whose
// partial deltas were already streamed (a chunk of such a delta adds its session).
std::pair<std::string, std::string> jsonModeBocKhuc(const std::string& line, std::set<std::string>& marked);

}  // namespace juv::server
