// Frame packets of the gom flow: a window of absolutely numbered lines sent
// whole ("rodivaz_khung") or as a change against what the viewer holds
// ("rodivaz_doi"), the per-viewer signature that decides between them, and
// cutting a window under a byte ceiling.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/gotmux/packet.h"
#include "internal/xv/xv.h"

namespace juv::xv {

inline constexpr long kTranGoi = 409600;  // the ceiling the terminal view cuts live frames to

struct Goi {
  std::string Type;  // "rodivaz_khung" or "rodivaz_doi"
  std::string The;
  int64_t Seq = 0;  // filled in by the sender
  int Cols = 0;
  int Rows = 0;
  bool Alt = false;
  std::optional<int64_t> Tu;  // change packets only
  int64_t Dau = 0;
  int64_t Goc = 0;
  int64_t Song = 0;
  gotmux::Lines Lines;
  std::vector<std::string> LinesJSON;  // Lines as JSON when already written, else empty
  std::vector<bool> Wrap;
  int CX = 0;
  int CY = 0;
  bool Hidden = false;
  std::optional<Mode> M;  // full packets only
  bool Cu = false;
};
std::string ToJSON(const Goi& g);

// What one viewer was sent; the zero value (a new viewer) matches nothing.
struct ChuKy {
  std::string The;
  int Cols = 0;
  int Rows = 0;
  bool Alt = false;
  int64_t Dau = 0;
  int64_t Goc = 0;
  int64_t Song = 0;
  std::vector<std::string> Dong;  // packed row JSON, "w" in front when wrapped
  int CX = 0;
  int CY = 0;
  bool Hidden = false;
  std::string Mouse;
};
bool BangNhau(const ChuKy& a, const ChuKy& b);

// Rows trimmed of trailing blank cells and run-length packed.
gotmux::Lines GoiDong(const gotmux::Lines& rows);
struct GoiVaChuKy {
  Goi goi;
  ChuKy chuKy;
};
GoiVaChuKy GoiDay(const KhungDai& k, bool cu);
// The packet to send (none when the viewer is up to date) and the viewer's
// new signature, stored in place of the old one either way.
struct SinhKQ {
  std::optional<Goi> goi;
  ChuKy chuKy;
};
SinhKQ SinhGoi(const ChuKy& cu, const KhungDai& k);
// SinhGoi of CatVua(k, tran, false), packing and writing each row once.
SinhKQ SinhGoiVua(const ChuKy& cu, KhungDai&& k, long tran);
// The window cut so its JSON stays under tran: from the top, or from the
// bottom with catDuoi; never below the screen's rows, never on the
// alternate screen.
KhungDai CatVua(const KhungDai& k, long tran, bool catDuoi);

}  // namespace juv::xv
