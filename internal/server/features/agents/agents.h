// The agent list, start and stop routes and the owner's tool key routes, with
// the tool key check that the tool gateway and the LLM gateway share.
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/agentstore/store.h"
#include "internal/safego/tasks.h"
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
  // Writes the key uses still waiting.
  ~Agents();

  // GET /api/agents, POST /api/agents/{id}/start and POST /api/agents/{id}/stop.
  void handleAgentsList(ResponseWriter& w, Request& r);
  void handleAgentStart(ResponseWriter& w, Request& r);
  void handleAgentStop(ResponseWriter& w, Request& r);

  // The owner's tool key routes under /api/tools/khoa.
  void handleToolKhoaList(ResponseWriter& w, Request& r);
  void handleToolKhoaThem(ResponseWriter& w, Request& r);
  void handleToolKhoaSua(ResponseWriter& w, Request& r);
  void handleToolKhoaPlaylist(ResponseWriter& w, Request& r);

  // khoa, when given, receives the record of an app key that passed, so the
  // caller needs no second lookup.
  KiemKhoaKetQua kiemKhoaTool(const Request& r, const std::string& code, agentstore::ToolKey* khoa = nullptr);
  // The request carries a key that proves its caller: the host's own, an
  // add-on's, or an app key that is switched on. Records no use.
  bool laToolCoKhoa(const Request& r);
  // The record of the outside app's key the request carries (one the owner
  // issued, switched on or off; not the host's own, not an add-on's).
  std::optional<agentstore::ToolKey> khoaAppNgoai(const Request& r);
  // Waits until the key uses counted so far are in the store.
  void choGhiDung();
  // The same check under the name the tool gateway's hooks use.
  bool khoaHopLe(const Request& r) { return laToolCoKhoa(r); }

 private:
  // Login first, then the UI nonce; false when the reply has been written.
  bool toolKhoaChiGiaoDien(ResponseWriter& w, Request& r);
  // The key checks keep the agent store open; a key's uses are written
  // after the call, several at once.
  Result<agentstore::Store*> khoKhoa();
  void ghiDung(const std::string& id);
  void chayGhiDung(std::stop_token st);
  // Writes the counted uses until none is left; under dungMu_ on entry and exit.
  void ghiHetDung(std::unique_lock<std::mutex>& l);

  std::mutex khoMu_;
  std::unique_ptr<agentstore::Store> kho_;
  // The writer's own connection: a check never waits behind its flush.
  std::unique_ptr<agentstore::Store> khoGhi_;
  std::mutex dungMu_;
  std::condition_variable_any dungCv_;
  std::map<std::string, int64_t> dung_;
  bool dangGhi_ = false;  // a writer task runs (or an inline write at the end)
  int voi_ = 0;           // callers waiting for the uses to be written

  Services& s_;
  agentwrapper::Wrapper* agents_;
  const ToolCatalog& tools_;
  const ToolKeyPlaylists& playlists_;
  const AddonKeys& addonKeys_;
  safego::TaskGroup tasks_;  // last: its writer is joined before the rest goes
};

}  // namespace juv::server
