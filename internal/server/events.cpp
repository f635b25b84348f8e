#include <nlohmann/json.hpp>

#include "internal/auth/token.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/core/ws_origin.h"
#include "internal/server/server.h"

namespace juv::server {

namespace {

// Tabs send nothing the hub reads; anything large is not a tab.
constexpr size_t kReadLimit = 64 * 1024;

}  // namespace

void Server::handleEventsWS(ResponseWriter& w, Request& r) {
  // The Origin rule has been applied by the middleware for every /ws/ path.
  if (!auth::LoadToken().ok()) {
    httpd::Error(w, "cần đăng nhập", 401);
    return;
  }
  if (!wsLaGiaoDien(r)) {
    httpd::Error(w, "nguồn gọi không được phép", 403);
    return;
  }
  WSAcceptOptions ao = wsAcceptOptions();
  httpd::UpgradeOptions opts;
  opts.skipOriginCheck = ao.skipOriginCheck;
  opts.originPatterns = ao.originPatterns;
  const std::string want = kNonceSubprotocol + uiNonce;
  opts.selectSubprotocol = [want](const std::vector<std::string>& offered) -> std::string {
    for (const auto& p : offered)
      if (sameSecretCT(p, want)) return p;
    return "";
  };
  auto ws = httpd::Upgrade(w, r, opts);
  if (!ws.ok()) return;
  auto conn = std::make_shared<EventsConn>(std::move(*ws));
  conn->ws().SetReadLimit(kReadLimit);
  auto hub = events;
  hub->registerConn(conn);
  std::string sync;
  try {
    sync = ptySyncPayload().dump();
  } catch (const nlohmann::json::exception&) {
  }
  if (!sync.empty()) (void)conn->ws().WriteText(sync);
  while (conn->ws().Read().ok()) {
  }
  hub->unregisterConn(conn);
  conn->ws().Close(1000, "bye");
}

}  // namespace juv::server
