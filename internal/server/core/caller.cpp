#include "internal/server/core/caller.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/middleware.h"
#include "internal/server/core/request_source.h"
#include "internal/server/core/services.h"
#include "internal/server/core/ws_origin.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

bool isHexNonce(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string freshNonce() {
  unsigned char b[16];
  if (!platform::RandomBytes(b, sizeof b)) return "";
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Host part of "ip:port", "[v6]:port" or a bare address.
std::string remoteHost(const std::string& addr) {
  std::string h = addr;
  if (!h.empty() && h.front() == '[') {
    auto end = h.find(']');
    if (end != std::string::npos) return h.substr(1, end - 1);
  }
  auto colon = h.rfind(':');
  if (colon != std::string::npos && h.find(':') == colon) h = h.substr(0, colon);
  return h;
}

// The host/origin test of the middleware: a request from a foreign host or
// page.
bool laGocLa(const Request& r) {
  bool hasOrigin = r.header.Has("Origin");
  return !wsHostTinCay(r.host) || (hasOrigin && !wsOriginChoPhep(r)) ||
         (!hasOrigin && ToLower(r.header.Get("Sec-Fetch-Site")) == "cross-site");
}

void logGocLa(const Request& r, ThrottleLog& bang) {
  const char* mode = std::getenv("JUV_HOST_ORIGIN_LOG");
  std::string m = TrimSpace(mode ? mode : "");
  if (m == "0") return;
  auto line = [&r](const std::string& o, const std::string& h) {
    return "host-origin: host=" + logx::Quote(h) + " origin=" + logx::Quote(o) + " path=" + logx::Quote(r.path);
  };
  if (mode && std::string(mode) == "1") {
    logx::Line(line(r.header.Get("Origin"), r.host));
    return;
  }
  bang.Note(r.header.Get("Origin"), r.host, line);
}

std::vector<std::string> offeredProtocols(const Request& r) {
  std::vector<std::string> out;
  for (const auto& v : r.header.Values("Sec-WebSocket-Protocol")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      std::string p = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t b = p.find_first_not_of(" \t"), e = p.find_last_not_of(" \t");
      if (b != std::string::npos) out.push_back(p.substr(b, e - b + 1));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace

bool sameSecretCT(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool Services::requireAuth(ResponseWriter& w) {
  if (auth::LoadToken().ok()) return true;
  writeError(w, 401, "cần đăng nhập");
  return false;
}

bool Services::chanGocLa(ResponseWriter& w, const Request& r) {
  if (!laGocLa(r)) return false;
  logGocLa(r, hostOriginLog);
  writeError(w, 403, "nguồn gọi không được phép");
  return true;
}

bool Services::nguoiGoiCoChungMinh(const Request& r) const {
  if (laChuMayGoi(r, nullptr)) return true;
  if (laAgentCoKhoa && laAgentCoKhoa(r)) return true;
  return laToolCoKhoa && laToolCoKhoa(r);
}

// The tab proves it is this host's page with the nonce the page was given:
// as a subprotocol from a browser, or the caller header from other clients.
bool Services::wsLaGiaoDien(const Request& r) const {
  if (laChuMayGoi(r, nullptr)) return true;
  if (uiNonce.empty() || !hostNhanNonce(r)) return false;
  for (const auto& p : offeredProtocols(r))
    if (sameSecretCT(p, kNonceSubprotocol + uiNonce)) return true;
  return false;
}

std::string uiNonceDir() {
  auto home = platform::HomeDir();
  if (!home || home->empty()) return "";
  return (std::filesystem::path(*home) / ".config" / "juv").string();
}

std::string docUINonce() {
  std::string dir = uiNonceDir();
  if (dir.empty()) return "";
  std::string v = TrimSpace(readFile(dir + "/ui_nonce"));
  return isHexNonce(v) ? v : "";
}

std::string newUINonce() {
  std::string dir = uiNonceDir();
  if (dir.empty()) return freshNonce();
  if (std::string kept = docUINonce(); !kept.empty()) return kept;
  std::string n = freshNonce();
  if (n.empty()) return n;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  (void)fsx::GhiChac(dir + "/ui_nonce", n, 0600);
  return n;
}

std::string Services::callerOf(const Request& r) const {
  // Compared in constant time: any local program may probe the nonce.
  const std::string got = r.header.Get("X-JUV-Caller");
  if (!uiNonce.empty() && got.size() == uiNonce.size() && CRYPTO_memcmp(got.data(), uiNonce.data(), got.size()) == 0 &&
      hostNhanNonce(r))
    return "ui";
  return "agent";
}

// The LAN bearer check adds its owner form when it lands.
bool Services::laChuMayGoi(const Request& r, std::string* reason) const {
  if (callerOf(r) == "ui") {
    if (reason) *reason = "giao diện JUV trên máy";
    return true;
  }
  // The cloud forwards the owner's other devices with the tunnel key.
  if (coKhoaTunnel(r)) {
    if (reason) *reason = "hầm relay của cloud";
    return true;
  }
  if (reason) reason->clear();
  return false;
}

bool laDieuHuongTrang(const Request& r) {
  bool hasMode = r.header.Has("Sec-Fetch-Mode");
  bool hasDest = r.header.Has("Sec-Fetch-Dest");
  if (!hasMode && !hasDest) return r.header.Get("Accept").find("text/html") != std::string::npos;
  return r.header.Get("Sec-Fetch-Mode") == "navigate" || r.header.Get("Sec-Fetch-Dest") == "document";
}

std::string chenSauHead(const std::string& html, const std::string& insert) {
  auto pos = html.find("<head>");
  if (pos == std::string::npos) return insert + html;
  pos += 6;
  return html.substr(0, pos) + insert + html.substr(pos);
}

std::string stampCaller(const std::string& params, const std::string& caller, long long conv) {
  std::string p = TrimSpace(params);
  std::string head = "{\"_caller\":" + encodeJSON(nlohmann::json(caller));
  if (conv > 0) head += ",\"_conv\":" + std::to_string(conv);
  if (p.empty() || p == "null") return head + "}";
  if (p.front() == '{') {
    auto obj = nlohmann::json::parse(p, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return p;
    obj["_caller"] = caller;
    if (conv > 0) {
      obj["_conv"] = conv;
    } else {
      obj.erase("_conv");
    }
    return encodeJSON(obj);
  }
  if (!nlohmann::json::accept(p)) return p;
  return head + ",\"_params\":" + p + "}";
}

bool affixDuocSoi() {
  // The developer account that may see the traces is a setting of the host.
  const char* dev = std::getenv("JUV_AFFIX_DEV_EMAIL");
  std::string want = TrimSpace(dev ? dev : "");
  if (want.empty()) return false;
  auto t = auth::LoadToken();
  if (!t.ok()) return false;
  return ToLower(TrimSpace(t->user.Email)) == ToLower(want);
}

bool clientIsLoopback(const Request& r) {
  std::string h = remoteHost(r.remoteAddr);
  return h == "127.0.0.1" || h == "::1";
}

bool isLoopbackRequest(const Request& r) {
  std::string h = TrimSpace(remoteHost(r.remoteAddr));
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, loop6)) return true;
    // An IPv4-mapped loopback address is loopback too.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(buf, buf + 12, mapped) && buf[12] == 127;
  }
  return false;
}

std::string localURLPort(const std::string& baseURL) {
  std::string u = TrimSpace(baseURL);
  auto scheme = u.find("://");
  if (scheme == std::string::npos) return "8765";
  std::string rest = u.substr(scheme + 3);
  auto slash = rest.find_first_of("/?#");
  std::string hostport = rest.substr(0, slash);
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  std::string port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string::npos) return "8765";
    if (end + 1 < hostport.size() && hostport[end + 1] == ':') port = hostport.substr(end + 2);
  } else if (auto c = hostport.rfind(':'); c != std::string::npos) {
    port = hostport.substr(c + 1);
  }
  if (port.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return "8765";
  return port;
}

}  // namespace juv::server
