// How the server reaches the agent session manager, the agent store and the
// agent wrapper, and the callbacks that tie them to the rest of the server.
#pragma once
#include <memory>

#include "internal/agentspawn/manager.h"
#include "internal/agentstore/store.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/server/core/agent_parts.h"

namespace juv::server {

class Services;

// Creates the session manager, opens the store and builds the wrapper, with
// the session callbacks set; called by New before the routes.
void dungAgentParts(Services& s);
// The session manager's per-agent behaviour in this host.
std::shared_ptr<agentspawn::AgentRecipes> hostAgentRecipes();
// Gives the wrapper's conversation start the services it reaches.
void noiKhoiDongAgent(AgentParts& p);

// Whether the frame-view add-on ("rodivaz") is installed and enabled.
bool rodivazBat();

}  // namespace juv::server
