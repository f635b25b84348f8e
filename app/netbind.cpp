#include "app/netbind.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "platform/platform.h"

namespace juv::app {

std::string tailscaleIP(const std::vector<std::vector<uint8_t>>& addrs) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const auto& a : addrs) {
    const uint8_t* v4 = nullptr;
    if (a.size() == 4) v4 = a.data();
    if (a.size() == 16 && std::equal(a.begin(), a.begin() + 12, mapped)) v4 = a.data() + 12;
    if (!v4) continue;
    if (v4[0] == 100 && (v4[1] & 0xC0) == 0x40) return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
  }
  return "";
}

std::string resolveBindHost(const std::string& host) {
  if (!host.empty() && host != "auto") return host;
  auto addrs = platform::InterfaceAddrs();
  std::string ip = addrs.ok() ? tailscaleIP(*addrs) : "";
  return ip.empty() ? "127.0.0.1" : ip;
}

Result<std::shared_ptr<httpd::Listener>> listenOn(const std::string& host, int port) {
  auto l = httpd::Listen(host, port);
  if (l.ok()) return l;
  return httpd::Listen(host, 0);
}

bool isLoopbackIP(const std::string& ip) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    for (int i = 0; i < 15; ++i)
      if (b[i] != 0) return false;
    return b[15] == 1;
  }
  return ip == "localhost";
}

}  // namespace juv::app
