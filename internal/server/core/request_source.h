// Who sent a request: directly from this machine or the LAN, or forwarded
// by the cloud through the relay tunnel, whose X-Juv-Nguon-* marks are
// believed only with the tunnel key.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/httpd/http.h"

namespace juv::server {

struct nguonGui {
  std::string kenh = "web-tai-may";
  std::string client;
  std::string thietBi;
  std::string ten;
  std::string webid;
  bool tuKhai = false;
  std::string khai;  // the declaration as JSON text, "" when none
  // The stored form of a prompt's source (every key, as prompts keep it).
  nlohmann::ordered_json ToJSON() const;
  // A copy with the client's self-declaration merged in.
  nguonGui gopKhai(const std::string& raw) const;
};

// True when the request carries the process's tunnel key (constant time).
bool coKhoaTunnel(const httpd::Request& r);
nguonGui docNguonGui(const httpd::Request& r);

// The relay's own listener: a request that does not prove the tunnel key is
// never a loopback caller (no owner rights, no agent notices, no
// loopback-only routes).
void nhanTuHamRelay(httpd::Request& r);
inline constexpr const char* kRemoteRelayAddr = "relay-tunnel:0";

}  // namespace juv::server
