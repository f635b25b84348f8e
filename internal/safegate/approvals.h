// The approval screen's two services: saving a cloud-signed approvals blob
// for a chat, and listing the scripts under juv_safe/ the owner may approve.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/signed.h"

namespace juv::safegate {

inline constexpr size_t kMaxScriptUngVien = 262144;
inline constexpr int kMaxMucJuvSafe = 5000;

// Verifies the blob for this user and chat and stores it unchanged as the
// chat's approved.signed; nothing is written when it is refused.
Result<BanDuyet, LoiAn> LuuBanDuyet(const std::string& cfg, std::string_view id, std::string_view userID,
                                    const KeySet& keys, ThoiDiem now, std::string_view blob);

struct UngVienScript {
  std::string Rel;  // "juv_safe/…"
  std::string SHA256;
  std::string Data;
};
// Matching scripts under cwd/juv_safe in walk order (by name, depth first), at
// most toiDa; links, hard-linked, oversized and oddly named files are left out.
Result<std::vector<UngVienScript>> LietKeScriptUngVien(const std::string& cwd, std::string_view pattern, int toiDa);

}  // namespace juv::safegate
