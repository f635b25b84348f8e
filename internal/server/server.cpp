#include "internal/server/server.h"

#include <chrono>
#include <string_view>
#include <unordered_map>

#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/events.h"
#include "internal/server/prompt_links.h"
#include "internal/server/agents_handlers.h"
#include "internal/server/cochung.h"
#include "internal/server/convs.h"
#include "internal/server/route_table.h"
#include "internal/updater/version.h"

namespace juv::server {

std::atomic<int> shuttingDown{0};

std::unique_ptr<Server> Server::New(std::shared_ptr<httpd::FileSystem> web,
                                    pluginhost::Manager* mgr, std::function<void()> onQuit,
                                    std::string localURL) {
  if (mgr) mgr->SetHostURL(localURL);

  std::unique_ptr<Server> s(new Server());
  auto now = std::chrono::system_clock::now().time_since_epoch();
  s->bootID = Base36(static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  s->uiNonce = newUINonce();
  s->web = std::move(web);
  s->mgr = mgr;
  s->onQuit = std::move(onQuit);
  s->localURL = std::move(localURL);

  // The cloud client's stamps; the host's start-up sets them first when it
  // does, a server built alone takes them here.
  if (auth::AppVersion().empty()) auth::SetAppVersion(updater::HostVersion);
  if (auth::DeviceID().empty()) auth::SetDeviceID(config::DeviceID());

  dungAgentParts(*s);
  dungCoChung(*s);
  s->core = std::make_unique<auth::CloudCore>();
  s->events = std::make_shared<EventsHub>();
  dungConvParts(*s);
  dungPromptParts(*s);
  s->runningKeys = [srv = s.get()] {
    return srv->sessionRunningIDs ? srv->sessionRunningIDs() : std::vector<std::string>{};
  };
  s->hubThread_ = std::thread([hub = s->events] { safego::Run("server/events", [&hub] { hub->run(); }); });
  auth::SetKhiTokenBiTuChoi([srv = s.get()](const std::string& nguon) { srv->baoTuChoi(nguon); });
  s->startSessionHeartbeat();

  // A duplicate or ambiguous pattern is a build fault: the host must not start with it.
  try {
    s->routes();
  } catch (const std::logic_error& e) {
    logx::Fatalf("bảng route lỗi: {}", e.what());
  }
  return s;
}

Server::~Server() {
  alive.reset();
  setAgentRoutes({});
  thaoCoChung(*this);
  auth::SetKhiTokenBiTuChoi(nullptr);
  auth::CloudGate.SetOnRevoked(nullptr);
  auth::CloudGate.SetOnNeedUpdate(nullptr);
  auth::SetGhiVetDangXuat(nullptr);
  {
    std::lock_guard<std::mutex> l(lifeMu_);
    stopping_ = true;
  }
  lifeCv_.notify_all();
  if (events) events->stop();
  if (hubThread_.joinable()) hubThread_.join();
  if (heartbeat_.joinable()) heartbeat_.join();
  // The confirmation loop takes tuChoiMu on its way out: joined without it.
  if (tuChoiThread_.joinable()) tuChoiThread_.join();
}


namespace {

using Method = void (Server::*)(ResponseWriter&, Request&);

// Handlers built so far, by the name the route table gives them.
const std::unordered_map<std::string_view, Method>& builtHandlers() {
  static const std::unordered_map<std::string_view, Method> m{
      {"handleAgentPrompt", &Server::handleAgentPrompt},
      {"handleAgentStop", &Server::handleAgentStop},
      {"handleAgentWS", &Server::handleAgentWS},
      {"handleAppAsset", &Server::handleAppAsset},
      {"handleAppPage", &Server::handleAppPage},
      {"handlePluginUI", &Server::handlePluginUI},
      {"handlePluginsList", &Server::handlePluginsList},
      {"handleAgentStart", &Server::handleAgentStart},
      {"handleConvKeys", &Server::handleConvKeys},
      {"handleConvScreen", &Server::handleConvScreen},
      {"handleAgentsList", &Server::handleAgentsList},
      {"handleAuthRecheck", &Server::handleAuthRecheck},
      {"handleBookingProxy", &Server::handleBookingProxy},
      {"handleCallback", &Server::handleCallback},
      {"handleCloudProxy", &Server::handleCloudProxy},
      {"handleConvTranscript", &Server::handleConvTranscript},
      {"handleDebugUpload", &Server::handleDebugUpload},
      {"handleDevice", &Server::handleDevice},
      {"handleEventsWS", &Server::handleEventsWS},
      {"handleLogin", &Server::handleLogin},
      {"handleLogout", &Server::handleLogout},
      {"handleOpenFilesFolders", &Server::handleOpenFilesFolders},
      {"handlePing", &Server::handlePing},
      {"handleSandboxLogin", &Server::handleSandboxLogin},
      {"handleSandboxLoginOptions", &Server::handleSandboxLoginOptions},
      {"handleSettingsGet", &Server::handleSettingsGet},
      {"handleSettingsPut", &Server::handleSettingsPut},
      {"handleShutdown", &Server::handleShutdown},
      {"handleStatus", &Server::handleStatus},
      {"handleToolKhoaList", &Server::handleToolKhoaList},
      {"handleToolKhoaPlaylist", &Server::handleToolKhoaPlaylist},
      {"handleToolKhoaSua", &Server::handleToolKhoaSua},
      {"handleToolKhoaThem", &Server::handleToolKhoaThem},
      {"handleSysMem", &Server::handleSysMem},
      {"handleWebFiles", &Server::handleWebFiles},
      {"handlePromptFile", &Server::handlePromptFile},
      {"handleAffixGet", &Server::handleAffixGet},
      {"handleAffixSet", &Server::handleAffixSet},
      {"handleProjectsList", &Server::handleProjectsList},
      {"handleProjectCreate", &Server::handleProjectCreate},
      {"handleProjectUpdate", &Server::handleProjectUpdate},
      {"handleProjectDelete", &Server::handleProjectDelete},
      {"handleFsDirs", &Server::handleFsDirs},
      {"handleProjectmanTree", &Server::handleProjectmanTree},
      {"handlePromptHistorySave", &Server::handlePromptHistorySave},
      {"handleConversationsList", &Server::handleConversationsList},
      {"handleConversationsRunning", &Server::handleConversationsRunning},
      {"handleConversationCreate", &Server::handleConversationCreate},
      {"handleConversationGet", &Server::handleConversationGet},
      {"handleConversationUpdate", &Server::handleConversationUpdate},
      {"handleConversationsReorder", &Server::handleConversationsReorder},
      {"handleConversationDelete", &Server::handleConversationDelete},
      {"handleConvStart", &Server::handleConvStart},
      {"handleConvStop", &Server::handleConvStop},
      {"handleConvStats", &Server::handleConvStats},
      {"handleConvInject", &Server::handleConvInject},
  };
  return m;
}

// A route whose feature is not built yet still passes the whole chain and says
// which pattern it is; a WebSocket route answers before any upgrade.
httpd::Handler placeholder(std::string pattern) {
  return [pattern](ResponseWriter& w, Request&) {
    writeJSON(w, 501, nlohmann::ordered_json{{"error", "chưa hỗ trợ"}, {"route", pattern}});
  };
}

}  // namespace

size_t Server::placeholderCount() const { return placeholders_; }

void Server::routes() {
  const auto& built = builtHandlers();
  for (size_t i = 0; i < kRouteCount; ++i) {
    const RouteRow& row = kRouteTable[i];
    auto it = built.find(row.handler);
    if (it == built.end()) {
      mux.Handle(row.pattern, placeholder(row.pattern));
      ++placeholders_;
      continue;
    }
    Method h = it->second;
    mux.Handle(row.pattern, [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); });
  }
}

}  // namespace juv::server
