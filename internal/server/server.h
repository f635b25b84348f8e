// The host's local web server: one Server per host process. It owns the
// route table, the web files and the feature states; HTTP handlers are its
// methods, grouped in one file per feature.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/auth/cloudcore.h"
#include "internal/auth/token.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/http.h"
#include "internal/httpd/mux.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/addon_ui.h"
#include "internal/server/sessions_wiring.h"

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;

// Set when the host itself is closing sessions (shutdown, restart, update).
extern std::atomic<int> shuttingDown;

class EventsHub;

class Server {
 public:
  // Builds the server; never fails (a feature whose store fails runs without it).
  static std::unique_ptr<Server> New(std::shared_ptr<httpd::FileSystem> web,
                                     pluginhost::Manager* mgr, std::function<void()> onQuit,
                                     std::string localURL);

  // The outermost handler: the middleware chain around the route table.
  httpd::Handler Handler();
  // Drops agent passes whose conversation no longer runs.
  void DonGiayMoCoi();
  // Routes still answered by the shared not-built-yet handler.
  size_t placeholderCount() const;
  ~Server();

  // Common fields.
  httpd::Mux mux;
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

  // Running conversations: the session manager's running ids (none until it
  // is wired in), and the replaceable key list of pty.sync built on them.
  std::function<std::vector<std::string>()> sessionRunningIDs;
  std::function<std::vector<std::string>()> runningKeys;
  // Proofs of the other callers: a conversation key of a running agent and a
  // tool key; set by the features that issue them. Unset: no such caller.
  std::function<bool(const Request&)> laAgentCoKhoa;
  std::function<bool(const Request&)> laToolCoKhoa;

  // Caller identity and owner checks.
  std::string callerOf(const Request& r) const;
  bool laChuMayGoi(const Request& r, std::string* reason) const;
  // The owner's UI, an agent with its key or a tool with its key.
  bool nguoiGoiCoChungMinh(const Request& r) const;
  // The /ws/events form of the UI test: the nonce as a subprotocol.
  bool wsLaGiaoDien(const Request& r) const;

  // Login session and cloud-token checks.
  bool requireAuth(ResponseWriter& w);
  bool chanGocLa(ResponseWriter& w, const Request& r);
  int refreshRoles(auth::Token& t);
  void thuHoiPhien(int status, const std::string& nguon, const std::string& lyDo);
  void startSessionHeartbeat();
  void baoTuChoi(const std::string& nguon);
  void nhipTimMot();
  void xacNhanTuChoi(const std::string& nguon);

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

  // Cloud proxies.
  bool qoxChiGiaoDien(const Request& r, const std::string& path) const;

  // Start page and static files.
  bool serveIndexWithNonce(ResponseWriter& w, Request& r);
  std::string danDauAsset(const std::string& html);
  std::string dauAsset(const std::string& path);
  std::string dauBam(const std::string& path);

  // Handlers.
  void handlePing(ResponseWriter& w, Request& r);
  void handleOpenFilesFolders(ResponseWriter& w, Request& r);
  void handleWebFiles(ResponseWriter& w, Request& r);
  void handleShutdown(ResponseWriter& w, Request& r);
  void handleSysMem(ResponseWriter& w, Request& r);
  void handleDevice(ResponseWriter& w, Request& r);
  void handleStatus(ResponseWriter& w, Request& r);
  void handleLogin(ResponseWriter& w, Request& r);
  void handleCallback(ResponseWriter& w, Request& r);
  void handleLogout(ResponseWriter& w, Request& r);
  void handleAuthRecheck(ResponseWriter& w, Request& r);
  void handleEventsWS(ResponseWriter& w, Request& r);
  void handleAgentWS(ResponseWriter& w, Request& r);
  void handleSettingsGet(ResponseWriter& w, Request& r);
  void handleSettingsPut(ResponseWriter& w, Request& r);
  void handleDebugUpload(ResponseWriter& w, Request& r);
  void handleSandboxLoginOptions(ResponseWriter& w, Request& r);
  void handleSandboxLogin(ResponseWriter& w, Request& r);
  void handleCloudProxy(ResponseWriter& w, Request& r);
  void handleBookingProxy(ResponseWriter& w, Request& r);
  void handleAgentsList(ResponseWriter& w, Request& r);
  void handleAgentStop(ResponseWriter& w, Request& r);
  void handleAgentStart(ResponseWriter& w, Request& r);
  void handleConvScreen(ResponseWriter& w, Request& r);
  void handleConvKeys(ResponseWriter& w, Request& r);
  void handleToolKhoaList(ResponseWriter& w, Request& r);
  void handleToolKhoaThem(ResponseWriter& w, Request& r);
  void handleToolKhoaSua(ResponseWriter& w, Request& r);
  void handleToolKhoaPlaylist(ResponseWriter& w, Request& r);
  void handlePluginsList(ResponseWriter& w, Request& r);
  void handlePluginUI(ResponseWriter& w, Request& r);
  void handleAppPage(ResponseWriter& w, Request& r);
  void handleAppAsset(ResponseWriter& w, Request& r);
  // Stand-alone app pages need the owner's login; false when it answered.
  bool requireAppAuth(ResponseWriter& w, Request& r);
  // The add-ons with their UI folders; unset: the built-in packages.
  std::function<std::vector<AddonUI>()> addonUIs;
  void handlePromptFile(ResponseWriter& w, Request& r);
  void handleAffixGet(ResponseWriter& w, Request& r);
  void handleAffixSet(ResponseWriter& w, Request& r);
  void handleProjectsList(ResponseWriter& w, Request& r);
  void handleProjectCreate(ResponseWriter& w, Request& r);
  void handleProjectUpdate(ResponseWriter& w, Request& r);
  void handleProjectDelete(ResponseWriter& w, Request& r);
  void handleFsDirs(ResponseWriter& w, Request& r);
  void handleProjectmanTree(ResponseWriter& w, Request& r);
  void handlePromptHistorySave(ResponseWriter& w, Request& r);
  void handleConversationsList(ResponseWriter& w, Request& r);
  void handleConversationsRunning(ResponseWriter& w, Request& r);
  void handleConversationCreate(ResponseWriter& w, Request& r);
  void handleConversationGet(ResponseWriter& w, Request& r);
  void handleConversationUpdate(ResponseWriter& w, Request& r);
  void handleConversationsReorder(ResponseWriter& w, Request& r);
  void handleConversationDelete(ResponseWriter& w, Request& r);
  void handleConvStart(ResponseWriter& w, Request& r);
  void handleConvStop(ResponseWriter& w, Request& r);
  void handleConvStats(ResponseWriter& w, Request& r);
  void handleConvInject(ResponseWriter& w, Request& r);

  // Loads the agents' passes kept from the last run.
  void NapGiayThongHanh();
  // The session manager, the agent store and the agent wrapper.
  AgentParts agentParts;
  // Held while the server lives: a delayed task keeps a weak copy and does
  // nothing once the server is gone.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);

 private:
  Server() = default;
  void routes();

  size_t placeholders_ = 0;
  std::mutex bamMu_;
  std::unordered_map<std::string, std::string> bamAsset_;

  // Background work that ends with the server: the heartbeat and the
  // refusal confirmations wait on this.
  std::mutex lifeMu_;
  std::condition_variable lifeCv_;
  bool stopping_ = false;
  // Sleeps up to d; false when the server is stopping.
  bool nghi(std::chrono::milliseconds d);
  std::thread hubThread_;
  std::thread heartbeat_;

  // Token refusals: the latest source, a confirmation running, another due.
  std::mutex tuChoiMu;
  std::string tuChoiNguon;
  bool tuChoiDangChay = false;
  bool tuChoiCho = false;
  std::thread tuChoiThread_;
};

// After a sign-in: the add-on self-install sync (force: even when one ran
// lately) and the first-run installs that wait for a login.
void dongBoTuCaiNen(bool force);
void onBootInstallLoggedIn();

// Pause after each refusal confirmation.
extern std::chrono::milliseconds tuChoiCuaSo;

// "%s %s ua=%q referer=%q từ=%s" of a request, for logs.
std::string nguonHTTP(const Request& r);
// The callback address of a login started by this request.
std::string duongQuayVe(const Request& r);
// Copies a cloud "me" reply into the token.
void applyMeToToken(auth::Token& t, const std::string& body);
std::string lyDoTuChoi(const auth::Token& t, int status);

// Proxy helpers.
std::string deviceDichCloud(const Request& r, const std::string& path);
std::string contentTypePubView(const std::string& path, int status);
// The path after /api/cloud/ as received (escaped), checked: no "." or ".."
// segment, no empty segment but a final one, no encoded "/" or "\\".
struct DuongCloud {
  enum { Ok, Empty, Bad } kind = Bad;
  std::string path;      // decoded and trimmed, for the prefix rules
  std::string upstream;  // "/api/app/" + path, escaped again
};
DuongCloud duongCloudSach(const std::string& rawRest);
bool duongBookingHopLe(const std::string& rest);

// JSON replies: "application/json; charset=utf-8", <, >, & (and U+2028,
// U+2029) escaped, one line feed after the value.
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& v);
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v);
void writeError(ResponseWriter& w, int status, const std::string& msg);
// The JSON text writeJSON sends (without the line feed).
std::string encodeJSON(const nlohmann::ordered_json& v);
std::string encodeJSON(const nlohmann::json& v);

// UI nonce kept in ~/.config/juv/ui_nonce.
std::string uiNonceDir();
std::string newUINonce();
// Reads the nonce file as the server would accept it ("" when missing or bad).
std::string docUINonce();

// The {id} path value as a signed decimal 64-bit integer; nullopt when
// missing, empty or not such a number.
std::optional<int64_t> pathID(const Request& r);
// 404 "không tìm thấy" for the core store's not-found error, else 500 with its text.
void writeCoreErr(ResponseWriter& w, const auth::Loi& err);

bool laDieuHuongTrang(const Request& r);
std::string chenSauHead(const std::string& html, const std::string& insert);
std::string stampCaller(const std::string& params, const std::string& caller, long long conv);
bool clientIsLoopback(const Request& r);
bool isLoopbackRequest(const Request& r);
std::string localURLPort(const std::string& baseURL);
void datCacheTinh(ResponseWriter& w, const Request& r);

}  // namespace juv::server
