// Small request and page helpers every feature may use.
#pragma once
#include "internal/httpd/http.h"
#include "internal/server/core/caller.h"

namespace juv::server {

// Cache headers of a static file: long-lived when the address carries a stamp.
void datCacheTinh(httpd::ResponseWriter& w, const httpd::Request& r);

}  // namespace juv::server
