#include "internal/server/core/services.h"

#include "internal/agentspawn/manager.h"
#include "internal/agentstore/store.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/server/core/events.h"

namespace juv::server {

AgentParts::AgentParts() = default;
AgentParts::~AgentParts() { stop(); }

void AgentParts::stop() {
  if (agents) agents->StopPolls();
  if (spawn) spawn->Shutdown();
}
AgentParts::AgentParts(AgentParts&&) noexcept = default;
AgentParts& AgentParts::operator=(AgentParts&&) noexcept = default;

Services::Services() = default;
Services::~Services() = default;

}  // namespace juv::server
