// How the server reaches the agent session manager, the agent store and the
// agent wrapper, and the callbacks that tie them to the rest of the server.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/agentspawn/manager.h"
#include "internal/agentstore/store.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/core/agent_parts.h"

namespace juv::server {

class Services;

// Creates the session manager, opens the store and builds the wrapper, with
// the session callbacks set; called by New before the routes.
void dungAgentParts(Services& s);
// The session manager's per-agent behaviour in this host.
std::shared_ptr<agentspawn::AgentRecipes> hostAgentRecipes();
// What a start runs that the feature areas provide: the safe chat's stop
// hook command and the per-agent steps before a program starts in a folder.
struct AgentStartSteps {
  std::function<std::string()> stopHookCmd;
  std::map<std::string, std::function<void(const std::string& cwd)>> preStart;
};
// This host's steps (features.cpp, where the feature headers are).
AgentStartSteps hostAgentStartSteps();
// Gives the wrapper's conversation start the services it reaches.
void noiKhoiDongAgent(AgentParts& p, AgentStartSteps steps);

// Whether the plug-in manager lists the frame-view add-on ("rodivaz")
// switched on; false without a manager.
bool rodivazBat(const pluginhost::Manager* m);

}  // namespace juv::server
