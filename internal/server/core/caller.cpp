#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/server/core/caller.h"
#include "internal/server/server.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

bool isHexNonce(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isxdigit(c) != 0;
         });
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

}  // namespace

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
  if (!uiNonce.empty() && got.size() == uiNonce.size() &&
      CRYPTO_memcmp(got.data(), uiNonce.data(), got.size()) == 0)
    return "ui";
  return "agent";
}

// The relay tunnel and the LAN bearer check add their owner forms when they land.
bool Services::laChuMayGoi(const Request& r, std::string* reason) const {
  if (callerOf(r) == "ui") {
    if (reason) *reason = "giao diện JUV trên máy";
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
