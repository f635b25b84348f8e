#include <nlohmann/json.hpp>

#include "internal/bundle/bundle.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/features/addons/addons.h"

namespace juv::server {

namespace {

class ManagerAgentAddons final : public AgentAddons {
 public:
  explicit ManagerAgentAddons(pluginhost::Manager& m) : m_(m) {}

  // Failures are swallowed: the agent's test goes on either way.
  void batModuleAgent(const std::string& agentID) override {
    const std::string id = "agent-" + agentID;
    if (m_.SetEnabled(id, true).ok()) return;
    auto zip = bundle::Zip(id);
    if (!zip) return;
    if (m_.InstallZip(*zip).ok()) (void)m_.SetEnabled(id, true);
  }

  // The add-on's result object, when the call succeeds with one.
  std::optional<nlohmann::json> kiemQuetAgent() override {
    auto r = m_.InvokeSettings("agents-manager", "check", nlohmann::json());
    if (!r.ok() || !r->is_object() || r->empty()) return std::nullopt;
    return *r;
  }

 private:
  pluginhost::Manager& m_;
};

}  // namespace

std::unique_ptr<AgentAddons> agentAddonsOf(pluginhost::Manager& m) { return std::make_unique<ManagerAgentAddons>(m); }

}  // namespace juv::server
