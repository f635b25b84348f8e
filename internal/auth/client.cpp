#include "internal/auth/client.h"

#include <fmt/format.h>
#include <strings.h>

#include <cctype>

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

// Warm handles kept for the cloud clients of the process; more calls at
// once than this get a fresh handle each.
constexpr size_t kCloudIdleHandles = 8;

httpc::Pool& pool() {
  static httpc::Pool* p = new httpc::Pool(kCloudIdleHandles);  // lives as long as the process
  return *p;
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
  httpc::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers.list;
  r.body = req.body;
  // Only what the caller set goes out.
  r.withoutDefault = {"Accept"};
  r.timeout = timeout;
  r.cap = cap;
  r.atCap = httpc::AtCap::Stop;
  // Once the status line is in, the answer counts: a body cut short, a
  // failed read or the cap keep the bytes read so far.
  r.answerOnceStarted = true;
  r.pool = &pool();
  auto a = httpc::Perform(r);
  if (!a.ok()) return LoiTruyen(a.error());
  RawAnswer ans;
  ans.status = a->status;
  ans.headers = std::move(a->headers);
  ans.body = std::move(a->body);
  ans.capped = a->truncated;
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
