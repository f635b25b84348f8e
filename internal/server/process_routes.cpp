#include <chrono>
#include <thread>

#include "internal/config/config.h"
#include "internal/safego/safego.h"
#include "internal/server/server.h"
#include "platform/platform.h"

namespace juv::server {

// Only the owner may stop the host: the UI, or a newer host of the same user,
// which proves itself with the UI nonce it reads from the owner-only file.
void Server::handleShutdown(ResponseWriter& w, Request& r) {
  if (!laChuMayGoi(r, nullptr)) {
    writeError(w, 403, "chỉ chủ máy mới được tắt JUV");
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
  w.Flush();
  // Agent sessions are stopped here once the session manager exists.
  if (mgr) (void)mgr->Invoke("keep-awake", "stop", nullptr);
  if (onQuit) {
    auto quit = onQuit;
    safego::Go("server/handleShutdown", [quit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      quit();
    });
  }
}

void Server::handleSysMem(ResponseWriter& w, Request&) {
  platform::SysMem m = platform::ReadSysMem();
  nlohmann::ordered_json v{{"total_kb", m.total_kb}, {"used_kb", m.used_kb}, {"self_kb", m.self_kb}};
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(v.dump() + "\n");
}

void Server::handleDevice(ResponseWriter& w, Request&) {
  writeJSON(w, 200, nlohmann::ordered_json{{"device_id", config::DeviceID()},
                                           {"hostname", platform::Hostname()}});
}

}  // namespace juv::server
