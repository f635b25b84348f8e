#include <nlohmann/json.hpp>

#include "internal/server/core/json_reply.h"
#include "internal/server/core/route.h"
#include "internal/server/core/services.h"

namespace juv::server {

bool checkNeeds(Services& s, const Needs& n, httpd::ResponseWriter& w, httpd::Request& r, Call& c) {
  if (n.core) {
    if (!canCore(s, w)) return false;
  } else if (n.login && !s.requireAuth(w)) {
    return false;
  }
  if (n.proof && !chanNguonLa(s, w, r)) return false;
  if (n.id) {
    auto id = pathID(r);
    if (!id) {
      writeError(w, 400, "id không hợp lệ");
      return false;
    }
    c.id = *id;
  }
  return true;
}

}  // namespace juv::server
