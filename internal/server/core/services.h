// What every feature of the web server shares: the host's identity, the
// cloud clients, the session manager and stores, the events hub, the caller
// checks and the settings edits. Built once by the composition root before
// the features; features hold a reference and never a copy.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/cloudcore.h"
#include "internal/httpd/http.h"
#include "internal/server/core/agent_parts.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/throttle_log.h"

namespace juv::httpd {
class FileSystem;
}
namespace juv::pluginhost {
class Manager;
}
namespace juv::auth {
struct Token;
}

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;

class EventsHub;

class Services {
 public:
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Set when the host itself is closing sessions (shutdown, restart,
  // update). First, so the sessions' end callbacks can still read it while
  // the rest goes.
  std::atomic<bool> shuttingDown{false};

  std::shared_ptr<httpd::FileSystem> web;
  pluginhost::Manager* mgr = nullptr;
  std::string localURL;
  std::function<void()> onQuit;
  std::string bootID;
  std::string uiNonce;
  // The projects-and-conversations store (the stateless cloud client), and
  // the same client for the generic cloud calls.
  std::unique_ptr<auth::CoreStore> core;
  auth::CloudCore cloud;
  // Pushes JSON events to every open web tab.
  std::shared_ptr<EventsHub> events;
  // The session manager, the agent store and the agent wrapper.
  AgentParts agentParts;

  // Running conversations: the session manager's running ids (none until it
  // is wired in), and the replaceable key list of pty.sync built on them.
  std::function<std::vector<std::string>()> sessionRunningIDs;
  std::function<std::vector<std::string>()> runningKeys;
  // The turn state of the running agents; the turnstate feature puts
  // itself here while it lives.
  std::atomic<TurnState*> turn{&TurnState::none()};
  // The task watches' stall marks; the tasks feature puts itself here while
  // it lives.
  std::atomic<TaskWatching*> taskWatching{&TaskWatching::none()};

  // Proofs of the other callers: a conversation key of a running agent and a
  // tool key; set by the features that issue them. Unset: no such caller.
  std::function<bool(const Request&)> laAgentCoKhoa;
  std::function<bool(const Request&)> laToolCoKhoa;
  // Serves a request with the route table, past the middleware (the tool
  // gateway forwards through it); set by the server once its routes exist.
  std::function<void(ResponseWriter&, Request&)> phucVuRoute;

  // Caller identity and owner checks.
  std::string callerOf(const Request& r) const;
  bool laChuMayGoi(const Request& r, std::string* reason) const;
  // The owner's UI, an agent with its key or a tool with its key.
  bool nguoiGoiCoChungMinh(const Request& r) const;
  // The /ws/events form of the UI test: the nonce as a subprotocol.
  bool wsLaGiaoDien(const Request& r) const;

  // 401 unless signed in; false when answered.
  bool requireAuth(ResponseWriter& w);
  // 403 for a request from a foreign page; true when answered.
  bool chanGocLa(ResponseWriter& w, const Request& r);

  // Events hub.
  size_t SoTabWeb() const;
  nlohmann::ordered_json ptySyncPayload();
  void broadcastPtySync();

  // Settings edits of the host's own features (read-modify-write, retried
  // on conflicts under one lock).
  using SuaTho = std::function<auth::TrangThai(std::map<std::string, nlohmann::json>&)>;
  using SuaModule = std::function<auth::KetQua<std::optional<nlohmann::json>>(const std::optional<nlohmann::json>&)>;
  using SuaRoot = std::function<auth::TrangThai(nlohmann::json&)>;
  auth::TrangThai settingsSuaTho(const SuaTho& sua);
  auth::TrangThai settingsSuaModule(const std::string& key, const SuaModule& sua);
  auth::TrangThai suaSettingsRoot(const SuaRoot& sua);

  // The throttled log lines of requests from a foreign host or page, and of
  // refused WebSocket Origins.
  ThrottleLog hostOriginLog = hostOriginLogTable();
  ThrottleLog wsOriginLog = wsRefusalLogTable();

  // Held while the server lives: a delayed task keeps a weak copy and does
  // nothing once the server is gone.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);

 private:
  // Serialises this server's settings edits, and builds and queues its
  // pty.sync broadcasts one at a time.
  std::mutex settingsKhoa_;
  std::mutex ptyBcMu_;
};

}  // namespace juv::server
