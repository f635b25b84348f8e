// What every project and conversation route shares: the {id} of the path,
// the reply to a core-store error, the login and store check, the rights
// gate and the seams of the features built elsewhere.
#include <cerrno>
#include <cstdlib>

#include "internal/agentspawn/giay.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/convs.h"
#include "internal/server/core/events.h"

namespace juv::server {

ConvHooks& convHooks() {
  static ConvHooks h;
  return h;
}

void guiConvDoi(Server& s) {
  if (s.events) s.events->send(nlohmann::ordered_json{{"type", "conversations:changed"}});
}

bool chanQuyenDoi(Server& s, ResponseWriter& w, const Request& r, int64_t conv, const QuyenDoi& hd) {
  if (s.laChuMayGoi(r, nullptr)) return true;
  auto caller = convCuaNguoiGoi(s, r);
  if (!caller) {
    // Neither the owner's UI nor an agent with its key: nobody we know.
    logx::Printf("quyen-doi: từ chối {} conv={} — không có nonce UI hay khoá chat", hd.ten, conv);
    tuChoiNguonLa(w);
    return false;
  }
  const auto& check = convHooks().quyenDoiAgent;
  if (!check) return true;
  if (auto refusal = check(*caller, conv, hd)) {
    writeJSON(w, 403, *refusal);
    return false;
  }
  return true;
}

}  // namespace juv::server
