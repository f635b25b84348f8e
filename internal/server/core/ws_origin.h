// Which Host names this machine, and which Origins may open a WebSocket or
// send a write: a page on another site can reach loopback too.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/server/core/throttle_log.h"

namespace juv::server {

// The product's own web domains (a setting), lower case.
const std::vector<std::string>& wsMienJUVChinhThuc();
// Shared registrable suffixes under which unrelated parties hold names.
bool wsSuffixCongCong(const std::string& root);

bool wsOriginBat();
std::string wsChuanHost(const std::string& hostport);
// The cloud's host (with its port) from the cloud base URL, "" when none.
std::string wsCloudHost();
std::string wsCloudHostFrom(const std::string& baseURL);
// Tests stand in another cloud host; nullopt goes back to the setting.
void wsSetCloudHostForTest(std::optional<std::string> host);
// Host test shared with the slash-command dispatcher.
bool slashHostTinCay(const std::string& hostport);
bool wsHostTinCay(const std::string& hostHeader);
// Whether the host refuses requests under a foreign Host (JUV_HOST_ORIGIN_ENFORCE
// is not "0", "false" or "off").
bool hostOriginEnforced();
// Whether the owner's UI proof counts on this request: a page served under
// another name (DNS rebinding) must neither get the nonce nor use it.
bool hostNhanNonce(const httpd::Request& r);
bool wsOriginChoPhep(const httpd::Request& r);
// True when the request may go on; otherwise it was logged through log and
// refused with 403.
bool wsChanOrigin(httpd::ResponseWriter& w, const httpd::Request& r, ThrottleLog& log);
void wsLogChan(const httpd::Request& r, ThrottleLog& log);

// What the WebSocket accept checks on its own.
struct WSAcceptOptions {
  bool skipOriginCheck = false;
  std::vector<std::string> originPatterns;
};
WSAcceptOptions wsAcceptOptions();

// Parts of an Origin value; ok is false when it is not a URL with a host.
struct OriginParts {
  bool ok = false;
  std::string scheme, host, path;
};
OriginParts parseOrigin(const std::string& origin);

}  // namespace juv::server
