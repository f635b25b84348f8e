#include "internal/server/guarded_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>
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

std::string ipText(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one fetch learns while curl runs.
struct Hop {
  const GuardedClient::Options* opt;
  httpclient::Response* resp;
  size_t maxBody;
  std::string refused;  // the first blocked address curl tried to dial
};

curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* a) {
  auto* hop = static_cast<Hop*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::span<const uint8_t> ip;
  if (a->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&a->addr);
    ip = {reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4};
  } else if (a->family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    ip = {reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16};
  } else {  // not an IP address
    if (hop->refused.empty()) hop->refused = fmt::format("họ địa chỉ {}", a->family);
    return CURL_SOCKET_BAD;
  }
  if (hop->opt->blocked(ip)) {
    if (hop->refused.empty()) hop->refused = ipText(ip);
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t onBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  size_t n = size * nmemb;
  std::string& body = hop->resp->body;
  size_t room = hop->maxBody > body.size() ? hop->maxBody - body.size() : 0;
  if (n > room) hop->resp->truncated = true;
  body.append(data, std::min(n, room));
  return n;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* hop = static_cast<Hop*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    hop->resp->headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    hop->resp->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

Result<httpclient::Response> GuardedClient::Do(const httpclient::Request& req) const {
  using Clock = std::chrono::steady_clock;
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Err(fmt::format("{} \"{}\": không khởi tạo được libcurl", req.method, req.url));
  CURL* c = h.get();

  auto limit = opt_.timeout;
  if (req.timeout.count() > 0 && req.timeout < limit) limit = req.timeout;
  const auto deadline = Clock::now() + limit;

  std::string url = req.url;
  std::string method = req.method;
  std::string body = req.body;
  std::vector<std::pair<std::string, std::string>> headers = req.headers;

  for (int made = 0;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Err(fmt::format("{} \"{}\": hết thời gian", method, url));

    httpclient::Response resp;
    Hop hop{&opt_, &resp, req.maxBody, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // straight to the checked address
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(left, opt_.connectTimeout).count()));
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) {
      list = curl_slist_append(list, (v.empty() ? k + ";" : k + ": " + v).c_str());
    }
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> hl(list, curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform(c);
    ++made;
    if (rc != CURLE_OK) {
      if (!hop.refused.empty()) {
        return Err(fmt::format("{}: {}", kDichBiChan, hop.refused));
      }
      return Err(fmt::format("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (!isRedirect(status) || next == nullptr) return resp;

    std::string target = next;
    if (!opt_.redirect || !opt_.redirect(target, made)) return Err(std::string(kChuyenHuongBiChan));
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    // Credentials stay with the address they were given for.
    std::erase_if(headers, [](const auto& kv) {
      return strcasecmp(kv.first.c_str(), "Authorization") == 0 || strcasecmp(kv.first.c_str(), "Cookie") == 0;
    });
    url = std::move(target);
  }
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
