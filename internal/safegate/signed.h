// The cloud's signed blobs of safe mode: the chat's safe verdict
// (state.signed) and the scripts approved by hash (approved.signed). Each is
// a JSON envelope {"payload": base64, "sig": base64} whose Ed25519 signature
// covers a fixed line and the payload bytes; the payload is trusted only
// after that signature checks out against a key compiled into the program.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/loi.h"

namespace juv::safegate {

inline constexpr size_t kMaxBanKy = 1048576;  // one signed blob
inline constexpr int64_t kTranState = 7 * 24 * 3600;
inline constexpr int64_t kTranDuyet = 72 * 3600;
inline constexpr int64_t kLechTuongLai = 300;  // issued_at this far ahead still passes
inline constexpr std::string_view kDongState = "juvsafemod/state/v1\n";
inline constexpr std::string_view kDongDuyet = "juvsafemod/approved/v1\n";

using KhoaEd = std::array<unsigned char, 32>;
using KeySet = std::map<std::string, KhoaEd>;

// The compiled key set, new on every call.
KeySet KhoaNhung();
// The key set of an embedded table (id, base64) and a build-time list
// "id=base64,id=base64"; bad entries are skipped, later ones replace.
KeySet khoaTu(const std::vector<std::pair<std::string, std::string>>& nhung, std::string_view danhSach);

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> giaiBase64(std::string_view s);
std::string maBase64(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

struct BanState {
  std::string typ, kid, user_id, conv_id;
  bool safe = false;
  int64_t config_version = 0;
  int64_t approvals_epoch = 0;
  int64_t issued_at = 0;
  int64_t max_age = 0;
};

struct ItemDuyet {
  std::string rel, sha256;
};
struct BanDuyet {
  std::string typ, kid, user_id, conv_id, pattern;
  int64_t config_version = 0;
  int64_t approvals_epoch = 0;
  std::vector<ItemDuyet> items;
  int64_t issued_at = 0;
  int64_t max_age = 0;
};

using ThoiDiem = std::chrono::system_clock::time_point;

// The envelope checks; the verified payload bytes.
Result<std::string, LoiAn> moPhongBi(std::string_view blob, const KeySet& keys, std::string_view line);
Status kiemThoiGian(int64_t issuedAt, int64_t maxAge, int64_t tran, ThoiDiem now, bool* hetHan);

struct StateDaKiem {
  BanState st;
  bool hetHan = false;
};
// An expired state comes back with hetHan and no error.
Result<StateDaKiem, LoiAn> KiemBanStateHetHan(std::string_view blob, const KeySet& keys, std::string_view userID,
                                              std::string_view convID, ThoiDiem now);
// An expired state is ErrHetHan.
Result<BanState, LoiAn> KiemBanState(std::string_view blob, const KeySet& keys, std::string_view userID,
                                     std::string_view convID, ThoiDiem now);
Result<BanDuyet, LoiAn> KiemBanDuyet(std::string_view blob, const KeySet& keys, std::string_view userID,
                                     std::string_view convID, ThoiDiem now);

}  // namespace juv::safegate
