// GET /api/agents and POST /api/agents/{id}/start and /stop: thin routes over
// the agent wrapper, which does the work.
#include "internal/server/features/agents/agents.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "internal/agentwrapper/wrapper.h"
#include "internal/server/core/json_reply.h"

namespace juv::server {

namespace {

// A start body holds a folder and a session id; anything bigger is not one.
constexpr size_t kAgentStartThanToiDa = 64 * 1024;

}  // namespace

Agents::Agents(Services& s, agentwrapper::Wrapper* agents, const ToolCatalog& tools, const ToolKeyPlaylists& playlists,
               const AddonKeys& addonKeys)
    : s_(s), agents_(agents), tools_(tools), playlists_(playlists), addonKeys_(addonKeys) {}

void Agents::handleAgentsList(ResponseWriter& w, Request&) {
  if (!s_.requireAuth(w)) return;
  agentwrapper::Wrapper* agents = agents_;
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

void Agents::handleAgentStart(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  // Starting a program changes state: only the owner's UI or a caller with a key.
  if (!s_.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  const std::string id = r.PathValue("id");
  if (id == "keppo-medium") {
    writeError(w, 403, "Keppo ơi chỉ dành cho tài khoản admin hoặc đội IT/test được cấp quyền");
    return;
  }
  agentwrapper::ActRequest req;
  // A missing or malformed body starts in the default folder with a new session.
  if (auto raw = r.ReadAll(kAgentStartThanToiDa); raw.ok()) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("cwd"); it != j.end() && it->is_string()) req.Cwd = it->get<std::string>();
      if (auto it = j.find("session_id"); it != j.end() && it->is_string()) req.SessionID = it->get<std::string>();
    }
  }
  agentwrapper::Wrapper* agents = agents_;
  if (!agents) {
    writeError(w, 500, "chưa có bộ quản lý agent");
    return;
  }
  auto out = agents->Do(id, agentwrapper::kStart, &req);
  if (!out.err.ok()) {
    const Error& e = out.err.error();
    const std::string& msg = e.msg;
    if (e.is(agentspawn::KindAlreadyRunning)) {
      // Already running is the state the caller wanted.
    } else if (e.is(agentwrapper::KindNotInstalled)) {
      writeError(w, 409, "CLI chưa cài — dùng nút Cài đặt trong sidebar");
      return;
    } else if (e.is(agentwrapper::KindNodeCu)) {
      writeError(w, 409, msg);
      return;
    } else {
      writeError(w, 400, msg);
      return;
    }
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"id", id}, {"running", true}});
}

void Agents::handleAgentStop(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return;
  // Ending a session changes state: only the owner's UI or a caller with a key.
  if (!s_.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  const std::string id = r.PathValue("id");
  agentwrapper::Wrapper* agents = agents_;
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
