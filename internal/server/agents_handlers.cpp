// GET /api/agents and POST /api/agents/{id}/stop: thin routes over the agent
// wrapper, which does the work.
#include "internal/server/agents_handlers.h"

#include <memory>
#include <mutex>

namespace juv::server {

namespace {

std::mutex routesMu;
AgentRoutes routesDeps;

}  // namespace

void setAgentRoutes(AgentRoutes r) {
  std::lock_guard lock(routesMu);
  routesDeps = std::move(r);
}

AgentRoutes agentRoutes() {
  std::lock_guard lock(routesMu);
  return routesDeps;
}

void handleAgentsList(Server& s, ResponseWriter& w, Request&) {
  if (!s.requireAuth(w)) return;
  agentwrapper::Wrapper* agents = agentRoutes().agents;
  if (!agents) {
    writeError(w, 500, "chưa có bộ quản lý agent");
    return;
  }
  // A failed refresh only means the list shows what the store already has.
  if (agents->StoreEmpty()) (void)agents->RefreshEnabled();
  auto rows = agents->ListAgents();
  if (!rows.ok()) {
    writeError(w, 500, rows.error().msg);
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int installed = 0;
  for (const auto& row : *rows) {
    if (row.Installed) ++installed;
    list.push_back(row.ToJSON());
  }
  writeJSON(w, 200,
            nlohmann::ordered_json{{"agents", std::move(list)},
                                   {"installed_count", installed},
                                   {"total_count", rows->size()},
                                   {"running", agents->RunningIDs()}});
}

void handleAgentStop(Server& s, ResponseWriter& w, Request& r) {
  if (!s.requireAuth(w)) return;
  // Ending a session changes state: only the owner's UI or a caller with a key.
  if (!s.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  const std::string id = r.PathValue("id");
  agentwrapper::Wrapper* agents = agentRoutes().agents;
  if (agents) {
    agentwrapper::ActRequest req;
    req.ConvKey = id;
    auto out = agents->Do("", agentwrapper::kStop, &req);
    if (!out.err.ok() && !agentwrapper::IsNotRunning(out.err.error())) {
      writeError(w, 400, out.err.error().msg);
      return;
    }
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"id", id}, {"running", false}});
}

}  // namespace juv::server
