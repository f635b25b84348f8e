// Choosing the address the host binds and opening its listener.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpd/server.h"

namespace juv::app {

// The first address in 100.64.0.0/10 (a tailnet address), "" when none.
std::string tailscaleIP(const std::vector<std::vector<uint8_t>>& addrs);
std::string resolveBindHost(const std::string& host);
// Listens on host:port, or on a free port of host when that one is taken.
Result<std::shared_ptr<httpd::Listener>> listenOn(const std::string& host, int port);
bool isLoopbackIP(const std::string& ip);

}  // namespace juv::app
