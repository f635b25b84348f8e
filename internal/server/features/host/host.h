// The host's own routes: ping, device, memory, shutdown, the events socket of
// the web tabs, and the page with its stamped static files.
#pragma once
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::server {

class Host {
 public:
  Host(Services& s, const AddonAssetStamps& addonStamps);
  // Joins the delayed quit of a shutdown that has not fired yet.
  void stop();
  // What stops the agent sessions at a shutdown; set at start-up.
  void setAgentsStop(AgentsStop& a) { agentsStop_ = &a; }

  void handlePing(ResponseWriter& w, Request& r);
  void handleDevice(ResponseWriter& w, Request& r);
  void handleSysMem(ResponseWriter& w, Request& r);
  void handleShutdown(ResponseWriter& w, Request& r);
  void handleOpenFilesFolders(ResponseWriter& w, Request& r);
  void handleEventsWS(ResponseWriter& w, Request& r);
  void handleWebFiles(ResponseWriter& w, Request& r);

  // The start page with the UI nonce; false when there is none to serve.
  bool serveIndexWithNonce(ResponseWriter& w, Request& r);
  // The page's static references stamped with their content (or add-on) stamp.
  std::string danDauAsset(const std::string& html);
  // The content stamp of one web file, remembered for the life of the host.
  std::string dauBam(const std::string& path);

 private:
  Services& s_;
  const AddonAssetStamps& addonStamps_;
  AgentsStop* agentsStop_ = &AgentsStop::none();
  std::mutex bamMu_;
  std::unordered_map<std::string, std::string> bamAsset_;
  safego::TaskGroup tasks_;
};

}  // namespace juv::server
