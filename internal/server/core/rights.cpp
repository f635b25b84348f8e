#include "internal/server/core/rights.h"

#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"

namespace juv::server {

bool chanQuyenDoi(Services& s, TeamRights& teams, httpd::ResponseWriter& w, const httpd::Request& r, int64_t conv,
                  const QuyenDoi& hd) {
  if (s.laChuMayGoi(r, nullptr)) return true;
  auto caller = convCuaNguoiGoi(s, r);
  if (!caller) {
    // A scheduled run's pass acts for the chat it was made for; one made for
    // no chat is known but names nobody.
    const std::string key = keyCuaGiay(s, TrimSpace(r.header.Get("X-JUV-Conv-Key")));
    if (key.rfind("hen-gio:", 0) == 0 && s.agentParts.spawn) {
      int64_t of = s.agentParts.spawn->Giay().ConvCuaHenGio(key);
      caller = of > 0 ? of : 0;
    }
  }
  if (!caller) {
    // Neither the owner's UI nor an agent with its key: nobody we know.
    logx::Printf("quyen-doi: từ chối {} conv={} — không có nonce UI hay khoá chat", hd.ten, conv);
    tuChoiNguonLa(w);
    return false;
  }
  if (auto refusal = teams.quyenDoiAgent(*caller, conv, hd)) {
    writeJSON(w, 403, *refusal);
    return false;
  }
  return true;
}

}  // namespace juv::server
