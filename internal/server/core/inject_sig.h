// Signatures of remote-inject requests: the cloud signs each body with an
// HMAC-SHA256 keyed by the relay tunnel key, with its signing time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpd/http.h"

namespace juv::server {

inline constexpr size_t kRemoteInjectBodyCap = 4u << 20;
inline constexpr int64_t kRemoteInjectWindowSec = 300;
// Opens every signed message; the cloud uses the same text.
inline constexpr std::string_view kRemoteInjectLabel = "juv-remote-inject-v1";

std::string kyRemoteInjectHMAC(const std::string& key, int64_t ts, std::string_view body);
// (valid, reason) for the request's X-Juv-Inject-Ts / X-Juv-Inject-Sig; now in Unix seconds.
std::pair<bool, std::string> kiemRemoteInjectHMAC(const httpd::Request& r, std::string_view body, int64_t now);
// The body for the remote-inject handler; go on false when the reply has
// been written (400 on a read error, 413 past the cap, 403 without a valid
// signature unless JUV_REMOTE_INJECT_REQUIRE_HMAC is "0").
std::pair<std::string, bool> baoMatB4DocBody(httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace juv::server
