// HTTP clients for fetching pictures named by outside data (avatars, news
// images). Every connection, redirects included, is checked after name
// resolution: an address in the blocked class is never dialled, so such a
// URL cannot reach this machine or its network.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/httpclient/httpclient.h"

namespace juv::server {

inline constexpr std::string_view kDichBiChan = "đích bị chặn";
inline constexpr std::string_view kChuyenHuongBiChan = "chuyển hướng bị chặn";

// The blocked class: loopback, private (IPv4 private ranges, IPv6 unique
// local), link-local unicast, link-local multicast, unspecified and multicast
// addresses, IPv4 and IPv6. ip: 4 or 16 bytes; anything else is blocked.
bool ipCam(std::span<const uint8_t> ip);

// May the client follow a redirect to url after soYeuCau requests were made?
using RedirectRule = std::function<bool(const std::string& url, int soYeuCau)>;

class GuardedClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{4000};  // the whole fetch, redirects included
    std::chrono::milliseconds connectTimeout{3000};
    RedirectRule redirect;  // empty: no redirect is followed
    std::function<bool(std::span<const uint8_t>)> blocked = ipCam;
  };

  explicit GuardedClient(Options o) : opt_(std::move(o)) {}

  // A dial to a blocked address fails as Blocked with "đích bị chặn: <ip>", a
  // refused redirect as RedirectRefused with "chuyển hướng bị chặn".
  // req.followRedirects is ignored (the client's rule decides); req.timeout
  // only shortens the client's limit.
  httpc::Result<httpclient::Response> Do(const httpclient::Request& req) const;

 private:
  Options opt_;
};

// Avatar pictures of the frame shell: redirects only to https, at most two.
const GuardedClient& khungAvaClient();
bool khungAvaChuyenHuong(const std::string& url, int soYeuCau);

// News pictures: redirects only to allowed picture URLs, at most two.
const GuardedClient& tinAnhHTTP();
bool tinAnhChuyenHuong(const std::string& url, int soYeuCau);
// https, no user info, no port, a host of tinAnhMienCho (exact case) and,
// when that host has one, the path under its prefix.
bool tinAnhURLHopLe(std::string_view url);

}  // namespace juv::server
