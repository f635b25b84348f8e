// The host's local web server: one Server per host process. The handlers
// are methods of the feature areas (features/<area>/), bound by the route
// table (route_table.cpp).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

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
// Destroys the features (in features.cpp, where they are complete types).
struct FeaturesDeleter {
  void operator()(Features* f) const;
};
// Builds the feature areas over the shared services (features.cpp).
Features* buildFeatures(Services& s);

// The assembly: the shared services, the feature areas built over them in
// dependency order, and the route table binding the features' handlers.
class Server {
 public:
  // Builds the server; never fails (a feature whose store fails runs without it).
  static std::unique_ptr<Server> New(std::shared_ptr<httpd::FileSystem> web, pluginhost::Manager* mgr,
                                     std::function<void()> onQuit, std::string localURL);
  // Stops the features in reverse order, then the events hub, then the
  // shared services.
  ~Server();

  // The outermost handler: the middleware chain around the route table.
  httpd::Handler Handler();
  // Ends the agent processes a previous host left running (by the run records
  // in the configuration folder cfgDir) and keeps this host's records there.
  void TakeOverAgentProcesses(const std::string& cfgDir);
  // Loads the agents' passes kept from the last run.
  void NapGiayThongHanh();
  // Drops agent passes whose conversation no longer runs.
  void DonGiayMoCoi();
  // Finds the agent programs on this machine and stores what it found.
  void QuetAgent();
  // The model proxy's start-up step: installs it when its marker is missing,
  // else starts it when its port does not answer.
  void KhoiDongCPA();
  // The pinned OpenCode and pi, installed or kept in the background.
  void TuCaiAgentCLI();
  // The host is closing its sessions: their ends are not the agents' own.
  void BeginShutdown() { DatCoTat(); }
  void DatCoTat() { services_->shuttingDown = true; }
  // The flag first, then every agent session stopped by the host: the chats
  // stay listed for the next start.
  void gracefulStopAll();
  bool ShuttingDown() const { return services_->shuttingDown; }
  // Routes still answered by the shared not-built-yet handler.
  size_t placeholderCount() const;

  Services& services() { return *services_; }
  // The feature areas, and one of them (tests; instantiated in features.cpp
  // for every feature class).
  Features& features() { return *features_; }
  template <class F>
  F& feature();
  httpd::Mux& mux() { return mux_; }

 private:
  Server();
  void routes();

  std::unique_ptr<Services> services_;
  std::unique_ptr<Features, FeaturesDeleter> features_;
  httpd::Mux mux_;
  size_t placeholders_ = 0;
  std::thread hubThread_;
};

}  // namespace juv::server
