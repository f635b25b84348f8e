// The host's whole HTTP surface as one static table, one row per pattern, in
// binding order. routes() binds the direct rows and calls the registrars;
// New binds the last two groups. Patterns use the multiplexer's syntax
// (internal/httpd/mux.h): an optional method, one blank, and a path.
#pragma once
#include <cstddef>

#include "internal/server/core/route.h"

namespace juv::server {

struct RouteRow {
  // As bound: "GET /api/ping", or "/api/lan" (no method: every method).
  const char* pattern;
  // The handler operation. A handler made at registration is written as its
  // maker with its arguments: "reChuot(handleMayDi, handleChuotAoDi)",
  // "handleTaskFinish(failed)". "safeChuyenTiep" is the safe-mode cloud relay,
  // made for the row's own method and the path after "/api/safemod/".
  const char* handler;
  // The bound method (&Feature::handleX); nullptr: the shared 501 answer of
  // a route whose feature is not built.
  Bound bound;
  // What the request must bring, checked before the handler runs.
  Needs needs;
  // Who binds it: "routes" for direct bindings, else the registrar's name.
  // dangKyCcFree's rows include the four that it binds through dangKyOcFree.
  const char* group;
  // Owning subsystem of the handler (2 server core, 3 cloud client, ...).
  int subsystem;
  // The route upgrades the connection to a WebSocket.
  bool websocket;
};

// Every route of the host, in binding order: direct routes (catch-all "/" last
// among them), then the registrars in their order, then routesCodeCanh and
// routesHarnessChat.
extern const RouteRow kRouteTable[];
extern const size_t kRouteCount;

}  // namespace juv::server
