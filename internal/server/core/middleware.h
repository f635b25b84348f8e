// The layers every request passes before the route table.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/server/core/throttle_log.h"

namespace juv::server {

// The https origin of the web-analytics tag script allowed by the page policy.
extern const char* const kAnalyticsOrigin;
std::string cspReportOnly();

// Upload name of a request, "" when it is not an upload; conv is -1 when none.
std::string tenUpload(const httpd::Request& r, long long* conv);
// The error text of a failed upload's reply, paths hidden; "" when none.
std::string loiTuThan(const std::string& replyBody);
// Control characters blanked and cut to n characters.
std::string lamSachLog(const std::string& s, size_t n);

// One layer of the chain: answers the request itself or hands it to next.
using Middleware = std::function<void(httpd::ResponseWriter&, httpd::Request&, const httpd::Handler& next)>;
// The host's layers, outermost first: page policy, host/origin refusal,
// WebSocket Origin rule, upload log, then the feature hooks (LAN gate,
// harness notice, command usage, agent notices).
// log takes the throttled lines of flagged requests, wsLog those of refused
// WebSocket Origins.
std::vector<Middleware> hostMiddleware(ThrottleLog& log, ThrottleLog& wsLog);
// inner wrapped in the layers, the first one outermost.
httpd::Handler composeMiddleware(const std::vector<Middleware>& layers, httpd::Handler inner);

}  // namespace juv::server
