// The layers every request passes before the route table.
#pragma once
#include <string>

#include "internal/httpd/http.h"
#include "internal/server/throttle_log.h"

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

ThrottleLog& hostOriginLogBang();

}  // namespace juv::server
