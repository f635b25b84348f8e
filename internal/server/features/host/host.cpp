#include "internal/server/features/host/host.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/auth/token.h"
#include "internal/config/config.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/ws_origin.h"
#include "internal/updater/version.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

// Tabs send nothing the hub reads; anything large is not a tab.
constexpr size_t kReadLimit = 64 * 1024;
// The shutdown answer goes out before the host starts closing.
constexpr std::chrono::milliseconds kQuitDelay{250};

}  // namespace

Host::Host(Services& s, const AddonAssetStamps& addonStamps) : s_(s), addonStamps_(addonStamps) {}

void Host::stop() { tasks_.Stop(); }

void Host::handlePing(ResponseWriter& w, Request&) {
  writeJSON(w, 200, nlohmann::json{{"juv", true}, {"boot_id", s_.bootID}, {"version", updater::HostVersion}});
}

void Host::handleOpenFilesFolders(ResponseWriter& w, Request&) { writeError(w, 400, "chỉ hỗ trợ macOS"); }

// Only the owner may stop the host: the UI, or a newer host of the same user,
// which proves itself with the UI nonce it reads from the owner-only file.
void Host::handleShutdown(ResponseWriter& w, Request& r) {
  if (!s_.laChuMayGoi(r, nullptr)) {
    writeError(w, 403, "chỉ chủ máy mới được tắt JUV");
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
  w.Flush();
  // The chats that run now stay listed and come back at the next start.
  agentsStop_->gracefulStopAll();
  if (s_.mgr) (void)s_.mgr->Invoke("keep-awake", "stop", nullptr);
  if (s_.onQuit) tasks_.After("server/handleShutdown", kQuitDelay, s_.onQuit);
}

void Host::handleSysMem(ResponseWriter& w, Request&) {
  platform::SysMem m = platform::ReadSysMem();
  nlohmann::ordered_json v{{"total_kb", m.total_kb}, {"used_kb", m.used_kb}, {"self_kb", m.self_kb}};
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(v.dump() + "\n");
}

void Host::handleDevice(ResponseWriter& w, Request&) {
  writeJSON(w, 200, nlohmann::ordered_json{{"device_id", config::DeviceID()}, {"hostname", platform::Hostname()}});
}

void Host::handleEventsWS(ResponseWriter& w, Request& r) {
  // The Origin rule has been applied by the middleware for every /ws/ path.
  if (!auth::LoadToken().ok()) {
    httpd::Error(w, "cần đăng nhập", 401);
    return;
  }
  if (!s_.wsLaGiaoDien(r)) {
    httpd::Error(w, "nguồn gọi không được phép", 403);
    return;
  }
  WSAcceptOptions ao = wsAcceptOptions();
  httpd::UpgradeOptions opts;
  opts.skipOriginCheck = ao.skipOriginCheck;
  opts.originPatterns = ao.originPatterns;
  const std::string want = kNonceSubprotocol + s_.uiNonce;
  opts.selectSubprotocol = [want](const std::vector<std::string>& offered) -> std::string {
    for (const auto& p : offered)
      if (sameSecretCT(p, want)) return p;
    return "";
  };
  auto ws = httpd::Upgrade(w, r, opts);
  if (!ws.ok()) return;
  auto conn = std::make_shared<EventsConn>(std::move(*ws));
  conn->ws().SetReadLimit(kReadLimit);
  auto hub = s_.events;
  hub->registerConn(conn);
  std::string sync;
  try {
    sync = s_.ptySyncPayload().dump();
  } catch (const nlohmann::json::exception&) {
  }
  if (!sync.empty()) (void)conn->ws().WriteText(sync);
  while (conn->ws().Read().ok()) {
  }
  hub->unregisterConn(conn);
  conn->ws().Close(1000, "bye");
}

}  // namespace juv::server
