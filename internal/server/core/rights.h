// Rights of a caller over a conversation: the owner's UI may do anything,
// an agent (proven by its conversation key) goes through the team check.
#pragma once
#include <cstdint>

#include "internal/httpd/http.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

struct QuyenDoi {
  const char* ten;
  int muc;
  bool dongKhiLoi;  // refused when the team's job table cannot be read
};
inline constexpr QuyenDoi hdTiem{"tiem", 3, false};
inline constexpr QuyenDoi hdPhienMoi{"phien-moi", 2, false};
inline constexpr QuyenDoi hdDung{"dung", 2, false};
inline constexpr QuyenDoi hdDoiTen{"doi-ten", 2, false};
inline constexpr QuyenDoi hdRebind{"rebind-phien", 2, true};
inline constexpr QuyenDoi hdXoa{"xoa", 2, true};
inline constexpr QuyenDoi hdCauHinh{"cau-hinh", 2, false};
inline constexpr QuyenDoi hdHuyLuot{"huy-luot", 2, false};
inline constexpr QuyenDoi hdHenGio{"hen-gio", 3, false};

// The leader-rights gate. The owner's UI passes; an agent (proven by its
// conversation key) always goes through the team check, as does a scheduled
// run's pass, as its chat or, without one, as a caller of no chat (0); a
// request that is none of these is refused. False when the 403 has been
// written.
bool chanQuyenDoi(Services& s, TeamRights& teams, httpd::ResponseWriter& w, const httpd::Request& r, int64_t conv,
                  const QuyenDoi& hd);

}  // namespace juv::server
