#include "internal/server/core/ws_origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_set>

#include "internal/auth/baseurl.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

bool endsWith(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

bool isIPLiteral(const std::string& h) {
  unsigned char b[16];
  return inet_pton(AF_INET, h.c_str(), b) == 1 || inet_pton(AF_INET6, h.c_str(), b) == 1;
}

// Host without port and brackets, lower-cased.
std::string bareHost(const std::string& hostport) {
  std::string h = hostport;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    h = end == std::string::npos ? h.substr(1) : h.substr(1, end - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  return ToLower(h);
}

// The tailnet DNS suffix comes from the Tailscale client when one runs here.
std::string tailnetDNSSuffix() { return ""; }

std::vector<std::string> splitLabels(const std::string& h) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = h.find('.', start);
    out.push_back(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// A Host value is a name or an address with an optional port and nothing
// else: "127.0.0.1:80@evil.example" names evil.example to a browser.
bool hostHeaderHopLe(const std::string& h) {
  if (h.empty()) return false;
  for (unsigned char c : h)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']') return false;
  std::string port;
  if (h.front() == '[') {
    auto end = h.find(']');
    if (end == std::string::npos) return false;
    if (end + 1 < h.size()) {
      if (h[end + 1] != ':') return false;
      port = h.substr(end + 2);
      if (port.empty()) return false;
    }
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    port = h.substr(h.find(':') + 1);
    if (port.empty()) return false;
  } else if (h.find_first_of("[]") != std::string::npos) {
    return false;
  }
  return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool wsHostCungMienGoc(const std::string& hostHeader) {
  std::string h = wsChuanHost(hostHeader);
  std::string b = wsChuanHost(wsCloudHost());
  if (h.empty() || b.empty() || b == "localhost" || isIPLiteral(b)) return false;
  auto labels = splitLabels(b);
  if (labels.size() != 3 || std::any_of(labels.begin(), labels.end(), [](auto& l) { return l.empty(); })) return false;
  std::string root = labels[1] + "." + labels[2];
  if (wsSuffixCongCong(root)) return false;
  return h == root || endsWith(h, "." + root);
}

bool wsLaMienJUV(const std::string& hostHeader) {
  std::string h = wsChuanHost(hostHeader);
  for (const auto& d : wsMienJUVChinhThuc())
    if (h == d || endsWith(h, "." + d)) return true;
  return false;
}

}  // namespace

const std::vector<std::string>& wsMienJUVChinhThuc() {
  // The product's web domain of this deployment.
  static const std::vector<std::string> domains{"juv.example"};
  return domains;
}

bool wsSuffixCongCong(const std::string& root) {
  static const std::unordered_set<std::string> suffixes{
      "co.uk",  "org.uk", "ac.uk",     "gov.uk",        "com.au",     "net.au",      "org.au",    "co.jp",
      "co.nz",  "co.in",  "co.za",     "com.cn",        "com.br",     "com.vn",      "net.vn",    "org.vn",
      "edu.vn", "gov.vn", "github.io", "herokuapp.com", "vercel.app", "netlify.app", "pages.dev", "workers.dev",
  };
  return suffixes.count(root) > 0;
}

bool wsOriginBat() {
  const char* v = std::getenv("JUV_WS_ORIGIN");
  return !(v && TrimSpace(v) == "0");
}

std::string wsChuanHost(const std::string& hostport) {
  std::string h = hostport;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    h = end == std::string::npos ? h.substr(1) : h.substr(1, end - 1);
  } else if (auto c = h.rfind(':'); c != std::string::npos && h.find(':') == c) {
    h = h.substr(0, c);
  }
  h = ToLower(h);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::string wsCloudHostFrom(const std::string& baseURL) {
  std::string u = baseURL;
  while (!u.empty() && u.back() == '/') u.pop_back();
  auto scheme = u.find("://");
  if (scheme == std::string::npos) return "";
  std::string auth = u.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auth.find('@') != std::string::npos) return "";
  return ToLower(auth);
}

namespace {
std::optional<std::string>& cloudHostForTest() {
  static std::optional<std::string> h;
  return h;
}
}  // namespace

void wsSetCloudHostForTest(std::optional<std::string> host) { cloudHostForTest() = std::move(host); }

std::string wsCloudHost() {
  if (const auto& h = cloudHostForTest()) return *h;
  return wsCloudHostFrom(auth::BaseURL());
}

bool slashHostTinCay(const std::string& hostport) {
  std::string h = bareHost(hostport);
  if (h.empty()) return false;
  if (isIPLiteral(h) || h == "localhost") return true;
  std::string me = ToLower(platform::Hostname());
  if (!me.empty() && (h == me || h == me + ".local")) return true;
  if (std::string tn = tailnetDNSSuffix(); !tn.empty() && endsWith(h, "." + ToLower(tn))) return true;
  std::string cloud = bareHost(wsCloudHost());
  return !cloud.empty() && (h == cloud || endsWith(h, "." + cloud));
}

bool wsHostTinCay(const std::string& hostHeader) {
  if (!hostHeaderHopLe(hostHeader)) return false;
  return slashHostTinCay(hostHeader) || wsHostCungMienGoc(hostHeader) || wsLaMienJUV(hostHeader);
}

bool hostOriginEnforced() {
  const char* raw = std::getenv("JUV_HOST_ORIGIN_ENFORCE");
  std::string v = ToLower(TrimSpace(raw ? raw : ""));
  return !(v == "0" || v == "false" || v == "off");
}

bool hostNhanNonce(const httpd::Request& r) { return !hostOriginEnforced() || wsHostTinCay(r.host); }

OriginParts parseOrigin(const std::string& origin) {
  OriginParts p;
  auto sep = origin.find("://");
  if (sep == std::string::npos || sep == 0) return p;
  p.scheme = origin.substr(0, sep);
  if (!std::all_of(p.scheme.begin(), p.scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return p;
  std::string rest = origin.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  p.host = authority;
  if (end != std::string::npos) {
    std::string tail = rest.substr(end);
    p.path = tail.substr(0, tail.find_first_of("?#"));
  }
  p.ok = !p.host.empty();
  return p;
}

bool wsOriginChoPhep(const httpd::Request& r) {
  if (!r.header.Has("Origin")) return true;
  if (!wsHostTinCay(r.host)) return false;
  OriginParts o = parseOrigin(r.header.Get("Origin"));
  std::string scheme = ToLower(o.scheme);
  if (!o.ok || (scheme != "http" && scheme != "https") || (!o.path.empty() && o.path != "/")) return false;
  std::string oh = ToLower(o.host);
  if (oh == ToLower(r.host)) return true;
  for (const auto& d : wsMienJUVChinhThuc())
    if (oh == d) return true;
  std::string cloud = wsCloudHost();
  return !cloud.empty() && cloud == oh;
}

void wsLogChan(const httpd::Request& r, ThrottleLog& log) {
  std::string origin = r.header.Get("Origin");
  auto line = [&r](const std::string& o, const std::string& h) {
    return "ws-origin: 403 origin=" + logx::Quote(o) + " host=" + logx::Quote(h) + " path=" + logx::Quote(r.path);
  };
  const char* every = std::getenv("JUV_WS_ORIGIN_LOG");
  if (every && std::string(every) == "1") {
    logx::Line(line(origin, r.host));
    return;
  }
  log.Note(origin, r.host, line);
}

bool wsChanOrigin(httpd::ResponseWriter& w, const httpd::Request& r, ThrottleLog& log) {
  if (!wsOriginBat() || wsOriginChoPhep(r)) return true;
  wsLogChan(r, log);
  httpd::Error(w, "origin không được phép", 403);
  return false;
}

WSAcceptOptions wsAcceptOptions() {
  WSAcceptOptions o;
  if (!wsOriginBat()) {
    o.skipOriginCheck = true;
    return o;
  }
  if (std::string c = wsCloudHost(); !c.empty()) o.originPatterns.push_back(c);
  for (const auto& d : wsMienJUVChinhThuc()) o.originPatterns.push_back(d);
  return o;
}

}  // namespace juv::server
