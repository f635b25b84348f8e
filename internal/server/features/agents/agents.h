// The agent list, start and stop routes and the owner's tool key routes, with
// the tool key check that the tool gateway and the LLM gateway share.
#pragma once
#include <string>

#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::agentwrapper {
class Wrapper;
}

namespace juv::server {

// The check of a request's X-Juv-Tool-Key for one tool code.
struct KiemKhoaKetQua {
  std::string nhan;  // caller label
  bool app = false;  // the key was looked up as an app key
  bool choPhep = false;
  std::string lyDo;  // refusal reason
};

// The host's own tool key, made once per process ("" when randomness fails).
std::string toolKhoaNoiBo();

class Agents {
 public:
  // agents: the wrapper the routes act through (null: none, every route answers 500).
  Agents(Services& s, agentwrapper::Wrapper* agents, const ToolCatalog& tools, const ToolKeyPlaylists& playlists,
         const AddonKeys& addonKeys);

  // GET /api/agents, POST /api/agents/{id}/start and POST /api/agents/{id}/stop.
  void handleAgentsList(ResponseWriter& w, Request& r);
  void handleAgentStart(ResponseWriter& w, Request& r);
  void handleAgentStop(ResponseWriter& w, Request& r);

  // The owner's tool key routes under /api/tools/khoa.
  void handleToolKhoaList(ResponseWriter& w, Request& r);
  void handleToolKhoaThem(ResponseWriter& w, Request& r);
  void handleToolKhoaSua(ResponseWriter& w, Request& r);
  void handleToolKhoaPlaylist(ResponseWriter& w, Request& r);

  KiemKhoaKetQua kiemKhoaTool(const Request& r, const std::string& code);
  // The host's key, an add-on's key or an app key that is on; no use is counted.
  bool khoaHopLe(const Request& r);

 private:
  // Login first, then the UI nonce; false when the reply has been written.
  bool toolKhoaChiGiaoDien(ResponseWriter& w, Request& r);

  Services& s_;
  agentwrapper::Wrapper* agents_;
  const ToolCatalog& tools_;
  const ToolKeyPlaylists& playlists_;
  const AddonKeys& addonKeys_;
};

}  // namespace juv::server
