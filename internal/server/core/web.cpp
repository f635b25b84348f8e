#include "internal/server/core/web.h"

namespace juv::server {

void datCacheTinh(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (!r.Query("v").empty()) {
    w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
  }
}

}  // namespace juv::server
