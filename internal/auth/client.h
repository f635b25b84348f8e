// The one client of the makers' cloud: every call is asked past the
// forced-update gate, stamped with the version (and the device id where the
// call names one), sent through one of three shared clients and shown to the
// gate afterwards. Answers of every status come back as they are: judging
// them is the caller's job.
#pragma once
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/loi.h"

namespace juv::auth {

// Set once at start-up, before the first cloud call; read-only afterwards.
void SetAppVersion(std::string v);
void SetDeviceID(std::string id);
const std::string& AppVersion();
const std::string& DeviceID();

// A version fit to send: trimmed, 1..32 bytes of [A-Za-z0-9._+-]; else "".
std::string phienBanSach(std::string_view v);
// The clean AppVersion.
std::string PhienBanSach();

// Request headers in order; Set replaces every earlier value of the name.
struct Headers {
  std::vector<std::pair<std::string, std::string>> list;
  void Set(const std::string& name, std::string value);
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};
// The canonical form of a header name ("x-device-id" → "X-Device-Id").
std::string canonicalHeaderKey(std::string_view name);

// X-JUV-Version when the clean version is non-empty.
void dongDauChung(Headers& h);
// X-JUV-Version and X-Device-Id, for modules that build their own cloud requests.
void DongDauPhienBan(Headers& h);

// The three shared clients and the time limit of one whole request.
enum class Client {
  Http,          // 15 s: ordinary calls
  Download,      // 30 min: registry and artifacts
  RemoteInject,  // 31 min: calls on which the cloud waits for another machine
};
std::chrono::milliseconds clientTimeout(Client c);

// One request as it goes out.
struct OutRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // an empty body still counts as one
};

// An answer: status, headers and the body read (at most the cap).
struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool capped = false;  // the cap was reached; the rest was not read
  std::string Header(std::string_view name) const;
};

// Sends once with the time limit. No answer at all is an error; once the
// status line has arrived, a cut or failed body read keeps the bytes read.
KetQua<RawAnswer> sendOnce(const OutRequest& req, std::chrono::milliseconds timeout, size_t cap);
// goiCloud: sendOnce on the client; a body-less GET on Client::Http that got
// no answer is sent once more at once.
KetQua<RawAnswer> goiCloud(Client c, const OutRequest& req, size_t cap);

constexpr size_t kAnswerCap = 8 * 1024 * 1024;
constexpr size_t kDebugLogCap = 4 * 1024 * 1024;

// (body, status, error) of a call: the error is set only when no answer was
// had: the gate refused (status 403) or the transport failed (status 0).
struct CloudAnswer {
  std::string body;
  int status = 0;
  std::optional<Loi> err;
  bool ok() const { return !err; }
};

using ExtraHeaders = std::map<std::string, std::string>;

// The generic call: BaseURL + "/" + relURL (one leading "/" dropped).
CloudAnswer appAPIClientH(Client c, const std::string& method, const std::string& relURL,
                          const std::string& accessToken, const std::string& deviceID, const std::string& contentType,
                          const ExtraHeaders& hdr, const std::optional<std::string>& body);

CloudAnswer AppAPI(const std::string& method, const std::string& relURL, const std::string& accessToken,
                   const std::optional<std::string>& body);
CloudAnswer AppAPIForDevice(const std::string& method, const std::string& relURL, const std::string& accessToken,
                            const std::string& deviceID, const std::optional<std::string>& body);
inline CloudAnswer appAPIWithDevice(const std::string& method, const std::string& relURL,
                                    const std::string& accessToken, const std::string& deviceID,
                                    const std::optional<std::string>& body) {
  return AppAPIForDevice(method, relURL, accessToken, deviceID, body);
}
CloudAnswer AppAPILong(const std::string& method, const std::string& relURL, const std::string& accessToken,
                       const std::optional<std::string>& body);
CloudAnswer AppAPIContentType(const std::string& method, const std::string& relURL, const std::string& accessToken,
                              const std::string& contentType, const std::optional<std::string>& body);
CloudAnswer AppAPIHeader(const std::string& method, const std::string& relURL, const std::string& accessToken,
                         const ExtraHeaders& hdr, const std::optional<std::string>& body);
CloudAnswer appAPIClient(Client c, const std::string& method, const std::string& relURL, const std::string& accessToken,
                         const std::string& deviceID, const std::optional<std::string>& body);
CloudAnswer appAPIClientCT(Client c, const std::string& method, const std::string& relURL,
                           const std::string& accessToken, const std::string& deviceID, const std::string& contentType,
                           const std::optional<std::string>& body);

// /api/app/debug-logs: 200 gives the body, another status an HTTPLoi
// "debug-logs HTTP %d".
KetQua<std::string> debugLogCall(const std::string& method, const std::string& accessToken,
                                 const std::optional<std::string>& body);
KetQua<std::string> PostDebugLog(const std::string& accessToken, const std::string& body);
KetQua<std::string> GetDebugLogs(const std::string& accessToken);

// A block answer of the cloud (HTTPLoi with status 409 or 426 and a body)
// that the local server passes through unchanged.
bool LoiChan(const Loi& e);

// BaseURL + "/" + rel, one leading "/" of rel dropped.
std::string cloudURL(const std::string& rel);
// Escapes a query key or value (blank as "+", unreserved bytes kept).
std::string queryEscape(std::string_view s);

}  // namespace juv::auth
