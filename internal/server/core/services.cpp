#include "internal/server/core/services.h"

#include "internal/agentspawn/manager.h"
#include "internal/agentstore/store.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/server/core/events.h"

namespace juv::server {

std::atomic<int> shuttingDown{0};

AgentParts::AgentParts() = default;
AgentParts::~AgentParts() {
  // The session manager ends its sessions and joins its tasks on the way out;
  // their end callbacks reach the wrapper and the store, so it goes first.
  spawn.reset();
}
AgentParts::AgentParts(AgentParts&&) noexcept = default;
AgentParts& AgentParts::operator=(AgentParts&&) noexcept = default;

Services::Services() = default;
Services::~Services() = default;

}  // namespace juv::server
