// The agent list, start and stop routes and the owner's tool key routes, with the
// tool key check that the tool gateway and the LLM gateway share.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "internal/agentwrapper/wrapper.h"
#include "internal/server/server.h"

namespace juv::server {

// What a playlist reference resolves to; err is the refusal text, "" when usable.
struct PlaylistCheck {
  std::string id;
  std::string name;
  std::string err;
};

// What these routes reach outside the server core. Installed once by the
// server's construction, before routes are served.
struct AgentRoutes {
  agentwrapper::Wrapper* agents = nullptr;
  // The tool catalogue: whether a code names a tool.
  std::function<bool(const std::string& code)> toolCo;
  // The LLM gateway's playlist check and the list of usable playlists.
  std::function<PlaylistCheck(const std::string& ref)> playlistKiem;
  std::function<std::string()> playlistKe;
  // The plug-in manager's table of add-on tool keys: the add-on id of a key.
  std::function<std::optional<std::string>(const std::string& key)> addonKeyOwner;
};
void setAgentRoutes(AgentRoutes r);
AgentRoutes agentRoutes();

// GET /api/agents, POST /api/agents/{id}/start and POST /api/agents/{id}/stop.
void handleAgentsList(Server& s, ResponseWriter& w, Request& r);
void handleAgentStart(Server& s, ResponseWriter& w, Request& r);
void handleAgentStop(Server& s, ResponseWriter& w, Request& r);

// The owner's tool key routes under /api/tools/khoa.
void handleToolKhoaList(Server& s, ResponseWriter& w, Request& r);
void handleToolKhoaThem(Server& s, ResponseWriter& w, Request& r);
void handleToolKhoaSua(Server& s, ResponseWriter& w, Request& r);
void handleToolKhoaPlaylist(Server& s, ResponseWriter& w, Request& r);
// Login first, then the UI nonce; false when the reply has been written.
bool toolKhoaChiGiaoDien(Server& s, ResponseWriter& w, Request& r);

// The check of a request's X-Juv-Tool-Key for one tool code.
struct KiemKhoaKetQua {
  std::string nhan;   // caller label
  bool app = false;   // the key was looked up as an app key
  bool choPhep = false;
  std::string lyDo;   // refusal reason
};
KiemKhoaKetQua kiemKhoaTool(Server& s, const Request& r, const std::string& code);

// The host's own tool key, made once per process ("" when randomness fails).
std::string toolKhoaNoiBo();

}  // namespace juv::server
