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
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/core/web.h"
#include "internal/server/sessions_wiring.h"

namespace juv::server {

using httpd::Request;
using httpd::ResponseWriter;

class EventsHub;

class Features;

// Transitional: the handlers not yet moved into their feature areas are
// still methods here, over the shared services.
class Server : public Services {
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
  Services& services() { return *this; }
  // The feature areas (tests reach a feature through features().get<F>()).
  Features& features() { return *features_; }
  httpd::Mux& mux() { return mux_; }

  // Login session and cloud-token checks.
  int refreshRoles(auth::Token& t);
  void thuHoiPhien(int status, const std::string& nguon, const std::string& lyDo);
  void startSessionHeartbeat();
  void baoTuChoi(const std::string& nguon);
  void nhipTimMot();
  void xacNhanTuChoi(const std::string& nguon);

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
  void handleSettingsGet(ResponseWriter& w, Request& r);
  void handleSettingsPut(ResponseWriter& w, Request& r);
  void handleDebugUpload(ResponseWriter& w, Request& r);
  void handleSandboxLoginOptions(ResponseWriter& w, Request& r);
  void handleSandboxLogin(ResponseWriter& w, Request& r);
  void handleCloudProxy(ResponseWriter& w, Request& r);
  void handleBookingProxy(ResponseWriter& w, Request& r);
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

 private:
  Server();
  void routes();
  std::unique_ptr<Features> features_;
  httpd::Mux mux_;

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



}  // namespace juv::server
