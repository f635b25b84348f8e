#include "internal/server/guarded_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/server/tables.h"

namespace juv::server {

namespace {

bool inAny(const std::vector<IPNet>& nets, std::span<const uint8_t> ip) {
  return std::any_of(nets.begin(), nets.end(), [&](const IPNet& n) { return n.Contains(ip); });
}

const std::vector<IPNet>& blockedNets() {
  static const std::vector<IPNet> nets = [] {
    std::vector<IPNet> v;
    for (const char* cidr : {
             "127.0.0.0/8", "::1/128",                                     // loopback
             "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",  // private
             "169.254.0.0/16", "fe80::/10",                                // link-local unicast
             "224.0.0.0/4", "ff00::/8",                                    // multicast, link-local too
             "0.0.0.0/32", "::/128",                                       // unspecified
         }) {
      v.push_back(*IPNet::Parse(cidr));
    }
    return v;
  }();
  return nets;
}

std::string lowerScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(url.substr(0, colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; nullopt on a broken escape.
std::optional<std::string> unescapePath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 2 >= p.size()) return std::nullopt;
    int hi = hexValue(p[i + 1]), lo = hexValue(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "." and ".." segments would let curl's path clean-up leave the prefix.
bool hasDotSegment(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

bool ipCam(std::span<const uint8_t> ip) {
  if (ip.size() != 4 && ip.size() != 16) return true;
  return inAny(blockedNets(), ip);
}

httpc::Result<httpclient::Response> GuardedClient::Do(const httpclient::Request& req) const {
  httpc::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") r.body = req.body;
  r.timeout = opt_.timeout;
  if (req.timeout.count() > 0 && req.timeout < r.timeout) r.timeout = req.timeout;
  r.connectTimeout = opt_.connectTimeout;
  r.cap = req.maxBody;
  r.atCap = httpc::AtCap::Discard;
  // Without a rule every redirect is refused, never handed back as an answer.
  r.redirectRule = opt_.redirect ? opt_.redirect : [](const std::string&, int) { return false; };
  r.blocked = opt_.blocked;
  auto res = httpc::Perform(r);
  if (res.ok()) return res;
  const httpc::Error& e = res.error();
  if (e.is(httpc::Kind::Blocked)) return httpc::Error(e.kind, fmt::format("{}: {}", kDichBiChan, e.msg));
  if (e.is(httpc::Kind::RedirectRefused)) return httpc::Error(e.kind, std::string(kChuyenHuongBiChan));
  return res;
}

bool khungAvaChuyenHuong(const std::string& url, int soYeuCau) { return soYeuCau < 3 && lowerScheme(url) == "https"; }

bool tinAnhChuyenHuong(const std::string& url, int soYeuCau) { return soYeuCau <= 2 && tinAnhURLHopLe(url); }

bool tinAnhURLHopLe(std::string_view url) {
  for (char ch : url) {
    auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || lowerScheme(url) != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // opaque, or no host
  rest.remove_prefix(2);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  if (authority.find('@') != std::string_view::npos) return false;
  // The whole authority must be the bare host: this also refuses any port.
  const auto& hosts = tinAnhMienCho();
  auto it = hosts.find(authority);
  if (it == hosts.end()) return false;
  std::string_view after = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  auto path = unescapePath(after.substr(0, after.find_first_of("?#")));
  if (!path || hasDotSegment(*path)) return false;
  return path->compare(0, it->second.size(), it->second) == 0;
}

const GuardedClient& khungAvaClient() {
  static const GuardedClient c({.redirect = khungAvaChuyenHuong});
  return c;
}

const GuardedClient& tinAnhHTTP() {
  static const GuardedClient c({.redirect = tinAnhChuyenHuong});
  return c;
}

}  // namespace juv::server
