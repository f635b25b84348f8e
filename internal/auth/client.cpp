#include "internal/auth/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>

#include "internal/auth/baseurl.h"
#include "internal/auth/gate.h"
#include "internal/base/text.h"

namespace juv::auth {

namespace {

std::string gAppVersion;
std::string gDeviceID;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One connection cache, DNS cache and TLS session cache for every cloud
// client of the process.
class SharedPool {
 public:
  SharedPool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->mu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->mu_[data % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::array<std::mutex, kLocks> mu_;
};

SharedPool& pool() {
  static SharedPool* p = new SharedPool();  // lives as long as the process
  return *p;
}

struct Sink {
  RawAnswer* ans;
  size_t cap;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* s = static_cast<Sink*>(userp);
  size_t n = size * nmemb;
  size_t room = s->cap - std::min(s->cap, s->ans->body.size());
  if (n > room) {
    // The cap is reached: keep what fits and stop reading the rest.
    s->ans->body.append(data, room);
    s->ans->capped = true;
    return 0;
  }
  s->ans->body.append(data, n);
  return n;
}

std::string_view trimView(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* s = static_cast<Sink*>(userp);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    s->ans->headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    s->ans->headers.emplace_back(std::string(trimView(line.substr(0, colon))),
                                 std::string(trimView(line.substr(colon + 1))));
  return n;
}

CloudAnswer noAnswer(int status, Loi e) {
  CloudAnswer a;
  a.status = status;
  a.err = std::move(e);
  return a;
}

}  // namespace

void SetAppVersion(std::string v) { gAppVersion = std::move(v); }
void SetDeviceID(std::string id) { gDeviceID = std::move(id); }
const std::string& AppVersion() { return gAppVersion; }
const std::string& DeviceID() { return gDeviceID; }

std::string phienBanSach(std::string_view v) {
  std::string s = TrimSpace(v);
  if (s.empty() || s.size() > 32) return "";
  for (unsigned char c : s)
    if (!(std::isalnum(c) && c < 0x80) && c != '.' && c != '_' && c != '+' && c != '-') return "";
  return s;
}

std::string PhienBanSach() { return phienBanSach(gAppVersion); }

std::string canonicalHeaderKey(std::string_view name) {
  // Names with characters outside the token set are left as they are.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Headers::Set(const std::string& name, std::string value) {
  std::erase_if(list, [&](const auto& kv) { return sameName(kv.first, name); });
  list.emplace_back(name, std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : list)
    if (sameName(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& kv : list)
    if (sameName(kv.first, name)) return true;
  return false;
}

std::string RawAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

void dongDauChung(Headers& h) {
  if (std::string v = PhienBanSach(); !v.empty()) h.Set("X-JUV-Version", v);
}

void DongDauPhienBan(Headers& h) {
  dongDauChung(h);
  if (!gDeviceID.empty()) h.Set("X-Device-Id", gDeviceID);
}

std::chrono::milliseconds clientTimeout(Client c) {
  switch (c) {
    case Client::Download:
      return std::chrono::minutes(30);
    case Client::RemoteInject:
      return std::chrono::minutes(31);
    case Client::Http:
      break;
  }
  return std::chrono::seconds(15);
}

std::string cloudURL(const std::string& rel) {
  return BaseURL() + "/" + (rel.size() && rel[0] == '/' ? rel.substr(1) : rel);
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

KetQua<RawAnswer> sendOnce(const OutRequest& req, std::chrono::milliseconds timeout, size_t cap) {
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return LoiKhac(fmt::format("{} \"{}\": không khởi tạo được libcurl", req.method, req.url));
  CURL* c = h.get();
  RawAnswer ans;
  Sink sink{&ans, cap};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_SHARE, pool().get());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);

  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers.list) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    list = curl_slist_append(list, line.c_str());
  }
  // Only what the caller set goes out: no guessed form type, no 100-continue.
  if (req.body && !req.headers.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Once the status line is in, the answer counts: a body cut short, a
  // failed read or the cap keep the bytes read so far.
  if (rc != CURLE_OK && status == 0)
    return LoiKhac(fmt::format("{} \"{}\": {}", req.method, req.url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  ans.status = static_cast<int>(status);
  return ans;
}

KetQua<RawAnswer> goiCloud(Client c, const OutRequest& req, size_t cap) {
  // The usage counter (API use per client) wraps this one transport.
  auto a = sendOnce(req, clientTimeout(c), cap);
  if (!a.ok() && c == Client::Http && req.method == "GET" && !req.body) a = sendOnce(req, clientTimeout(c), cap);
  return a;
}

CloudAnswer appAPIClientH(Client c, const std::string& method, const std::string& relURL,
                          const std::string& accessToken, const std::string& deviceID, const std::string& contentType,
                          const ExtraHeaders& hdr, const std::optional<std::string>& body) {
  if (auto refused = CloudGate.Chan(method, relURL)) return noAnswer(403, *refused);
  OutRequest req;
  req.method = method;
  req.url = cloudURL(relURL);
  req.body = body;
  req.headers.Set("Authorization", "Bearer " + accessToken);
  dongDauChung(req.headers);
  for (const auto& [k, v] : hdr) req.headers.Set(canonicalHeaderKey(k), v);
  if (!deviceID.empty()) req.headers.Set("X-Device-Id", deviceID);
  if (body) req.headers.Set("Content-Type", contentType.empty() ? "application/json" : contentType);

  auto a = goiCloud(c, req, kAnswerCap);
  if (!a.ok()) return noAnswer(0, a.error());
  CloudGate.GhiPhanHoi(relURL, a->status, a->body);
  CloudAnswer out;
  out.status = a->status;
  out.body = std::move(a->body);
  return out;
}

CloudAnswer AppAPI(const std::string& method, const std::string& relURL, const std::string& accessToken,
                   const std::optional<std::string>& body) {
  return appAPIClientH(Client::Http, method, relURL, accessToken, gDeviceID, "application/json", {}, body);
}

CloudAnswer AppAPIForDevice(const std::string& method, const std::string& relURL, const std::string& accessToken,
                            const std::string& deviceID, const std::optional<std::string>& body) {
  return appAPIClientH(Client::Http, method, relURL, accessToken, deviceID, "application/json", {}, body);
}

CloudAnswer AppAPILong(const std::string& method, const std::string& relURL, const std::string& accessToken,
                       const std::optional<std::string>& body) {
  return appAPIClientH(Client::RemoteInject, method, relURL, accessToken, gDeviceID, "application/json", {}, body);
}

CloudAnswer AppAPIContentType(const std::string& method, const std::string& relURL, const std::string& accessToken,
                              const std::string& contentType, const std::optional<std::string>& body) {
  return appAPIClientH(Client::Http, method, relURL, accessToken, gDeviceID, contentType, {}, body);
}

CloudAnswer AppAPIHeader(const std::string& method, const std::string& relURL, const std::string& accessToken,
                         const ExtraHeaders& hdr, const std::optional<std::string>& body) {
  return appAPIClientH(Client::Http, method, relURL, accessToken, gDeviceID, "application/json", hdr, body);
}

CloudAnswer appAPIClient(Client c, const std::string& method, const std::string& relURL, const std::string& accessToken,
                         const std::string& deviceID, const std::optional<std::string>& body) {
  return appAPIClientH(c, method, relURL, accessToken, deviceID, "application/json", {}, body);
}

CloudAnswer appAPIClientCT(Client c, const std::string& method, const std::string& relURL,
                           const std::string& accessToken, const std::string& deviceID, const std::string& contentType,
                           const std::optional<std::string>& body) {
  return appAPIClientH(c, method, relURL, accessToken, deviceID, contentType, {}, body);
}

KetQua<std::string> debugLogCall(const std::string& method, const std::string& accessToken,
                                 const std::optional<std::string>& body) {
  const std::string rel = "/api/app/debug-logs";
  if (auto refused = CloudGate.Chan(method, rel)) return *refused;
  OutRequest req;
  req.method = method;
  req.url = cloudURL(rel);
  req.body = body;
  req.headers.Set("Authorization", "Bearer " + accessToken);
  dongDauChung(req.headers);
  if (body) req.headers.Set("Content-Type", "application/json");
  auto a = sendOnce(req, clientTimeout(Client::Http), kDebugLogCap);
  if (!a.ok()) return a.error();
  CloudGate.GhiPhanHoi(rel, a->status, a->body);
  if (a->status != 200) return HTTPLoi(a->status, a->body, fmt::format("debug-logs HTTP {}", a->status));
  return std::move(a->body);
}

KetQua<std::string> PostDebugLog(const std::string& accessToken, const std::string& body) {
  return debugLogCall("POST", accessToken, body);
}

KetQua<std::string> GetDebugLogs(const std::string& accessToken) {
  return debugLogCall("GET", accessToken, std::nullopt);
}

bool LoiChan(const Loi& e) { return e.kind == Kind::HTTP && (e.status == 409 || e.status == 426) && !e.body.empty(); }

}  // namespace juv::auth
