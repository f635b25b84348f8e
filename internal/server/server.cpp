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
#include "internal/server/core/events.h"
#include "internal/server/core/middleware.h"
#include "internal/server/features/safemode/safemode.h"
#include "internal/server/route_table.h"
#include "internal/updater/version.h"

namespace juv::server {

std::unique_ptr<Server> Server::New(std::shared_ptr<httpd::FileSystem> web, pluginhost::Manager* mgr,
                                    std::function<void()> onQuit, std::string localURL) {
  if (mgr) mgr->SetHostURL(localURL);

  std::unique_ptr<Server> srv(new Server());
  srv->services_ = std::make_unique<Services>();
  Services* s = srv->services_.get();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  s->bootID =
      Base36(static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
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
  s->core = std::make_unique<auth::CloudCore>();
  s->events = std::make_shared<EventsHub>();
  // Before the features: their start-up work (the restore) already reads it.
  s->runningKeys = [s] { return s->sessionRunningIDs ? s->sessionRunningIDs() : std::vector<std::string>{}; };
  srv->features_.reset(buildFeatures(*s));
  srv->hubThread_ = std::thread([hub = s->events] { safego::Run("server/events", [&hub] { hub->run(); }); });

  // A duplicate or ambiguous pattern is a build fault: the host must not start with it.
  try {
    srv->routes();
  } catch (const std::logic_error& e) {
    logx::Fatalf("bảng route lỗi: {}", e.what());
  }
  // A safe WebAssembly agent's memory commands reach the routes in process;
  // the host socket and the 30 s refresh of safe chats start with the server.
  Safemode& safe = srv->feature<Safemode>();
  safe.datBangRoute([m = &srv->mux_](ResponseWriter& w, Request& r) { m->Serve(w, r); });
  safe.MoSockAnToan();
  safe.safeVongLamTuoi();
  s->phucVuRoute = [m = &srv->mux_](ResponseWriter& w, Request& r) { m->Serve(w, r); };
  return srv;
}

Server::Server() = default;

Server::~Server() {
  if (!services_) return;
  services_->alive.reset();
  // The sessions' end callbacks reach the features, the wrapper and the
  // store: they end while all of it is there.
  services_->agentParts.stop();
  // Features stop (and join their work) before the events hub and the
  // shared services they use.
  features_.reset();
  if (services_->events) services_->events->stop();
  if (hubThread_.joinable()) hubThread_.join();
  services_.reset();
}

namespace {

// A route whose feature is not built yet still passes the whole chain and says
// which pattern it is; a WebSocket route answers before any upgrade.
httpd::Handler placeholder(std::string pattern) {
  return [pattern](ResponseWriter& w, Request&) {
    writeJSON(w, 501, nlohmann::ordered_json{{"error", "chưa hỗ trợ"}, {"route", pattern}});
  };
}

}  // namespace

httpd::Handler Server::Handler() {
  return composeMiddleware(hostMiddleware(services_->hostOriginLog, services_->wsOriginLog),
                           [this](ResponseWriter& w, Request& r) { mux_.Serve(w, r); });
}

size_t Server::placeholderCount() const { return placeholders_; }

void Server::routes() {
  for (size_t i = 0; i < kRouteCount; ++i) {
    const RouteRow& row = kRouteTable[i];
    if (!row.bound) {
      mux_.Handle(row.pattern, placeholder(row.pattern));
      ++placeholders_;
      continue;
    }
    mux_.Handle(row.pattern, [this, &row](ResponseWriter& w, Request& r) {
      Call c;
      if (!checkNeeds(*services_, row.needs, w, r, c)) return;
      row.bound(*features_, w, r, c);
    });
  }
}

}  // namespace juv::server
