// The session manager, the agent store and the agent wrapper, as the
// features reach them.
#pragma once
#include <memory>

namespace juv::agentspawn {
class Manager;
}
namespace juv::agentstore {
class Store;
}
namespace juv::agentwrapper {
class SessionManager;
class Plugins;
class Wrapper;
}  // namespace juv::agentwrapper

namespace juv::server {

class WasmAgentRuntime;

struct AgentParts {
  AgentParts();
  ~AgentParts();
  AgentParts(AgentParts&&) noexcept;
  AgentParts& operator=(AgentParts&&) noexcept;
  // Ends what runs while every part (and whatever the end callbacks reach) is
  // still there: the wrapper's polls first, then the sessions, waiting for
  // their end callbacks. Idempotent; the destructor does it too.
  void stop();
  std::unique_ptr<agentspawn::Manager> spawn;
  std::unique_ptr<agentstore::Store> astore;
  std::unique_ptr<agentwrapper::SessionManager> spawnView;
  std::unique_ptr<agentwrapper::Plugins> pluginsView;
  std::unique_ptr<agentwrapper::Wrapper> agents;
  // Gives a WebAssembly agent's start its virtual terminal; the null object
  // ("thiếu runtime agent wasm") until the add-on host lands.
  WasmAgentRuntime* wasmRuntime = nullptr;
};

}  // namespace juv::server
