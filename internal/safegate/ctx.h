// A safe chat's context: which agent and chat, where its working folder and
// docs area are, which scripts may run, and how far its safe-mode state is
// trusted (from the chat's local files and the cloud-signed blobs). Also the
// host's safe/not-safe decision before a start, failing closed, and the
// table of agent versions verified for safe mode.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/signed.h"

namespace re2 {
class RE2;
}

namespace juv::safegate {

inline constexpr const char* kMauMacDinh = "^juv_safe/tools/[^/]+\\.py$";
inline constexpr size_t kMaxStateLocal = 4096;
inline constexpr int64_t kCuaSoStateLocal = 7 * 24 * 3600;
inline constexpr const char* kIntent = "{\"safe\":true}";

using DongHo = std::function<ThoiDiem()>;
using HoiOTP = std::function<Result<bool>()>;
using ThaKhoa = std::function<void()>;
using XinKhoaFn = std::function<Result<ThaKhoa>(const std::string& kind)>;

struct NapOpts {
  std::string ConfigDir;
  std::string AgentID;
  std::string ConvID;
  std::string UserID;
  std::string Cwd;
  std::string JuvBin;
  KeySet Keys;
  DongHo Now;        // unset: the system clock
  std::string GOOS;  // empty: this platform
  HoiOTP OTPDaDat;   // whether the owner set the safe-mode one-time password
};

struct Ctx {
  std::string AgentID;
  std::string ConvID;
  std::string UserID;
  std::string Cwd;  // absolute, links resolved
  std::string DocsDir;
  std::string ImagesDir;
  std::string JuvBin;
  std::string Pattern;
  int64_t ConfigVersion = 0;
  int64_t ApprovalsEpoch = 0;
  std::map<std::string, std::string> Approved;  // rel → SHA-256 hex
  XinKhoaFn XinKhoa;                            // unset: the process's lock table
  bool StateOK = false;
  bool DauVet = false;
  bool SafeTheoState = false;
  bool CaseFold = false;
  std::string GOOS;
  std::string ConfigDir;
  std::string ConvDir;
  std::chrono::seconds Timeout{120};
  std::string PythonBin;
  std::string Tang;  // "A" or "B"; empty until asked
  int64_t StateIssuedAt = 0;
  int64_t ApprovedIssuedAt = 0;

  std::shared_ptr<const re2::RE2> re;
  HoiOTP otp;
  bool tinhTang = false;
  DongHo nowFn;

  Status KiemTra() const;
  Status KiemState() const;
  Status KiemStateTuoi() const;
  Status canState() const;
  Status canStateTuoi() const;
  Status canDoc() const;
  Status kiemIssuedTuoi(int64_t issuedAt, std::string_view ten) const;
  ThoiDiem bayGio() const;
  std::string TangHienTai();
  bool KhopMau(std::string_view rel) const;
  Result<ThaKhoa> xinKhoa(const std::string& kind) const;
  void log(std::string_view verdict, std::string_view msg) const;
};

// The shape check of a context that may be missing.
Status KiemTraCtx(const Ctx* c);

Result<Ctx> NapCtx(const NapOpts& o);

// --- local intent and state ---
Result<bool> DocIntent(const std::string& cfg, std::string_view id);
Status GhiIntent(const std::string& cfg, std::string_view id);
Status GhiStateLocal(const std::string& cfg, std::string_view id, bool safe, ThoiDiem now);
struct StateLocal {
  bool safe = false;
  bool present = false;
};
StateLocal docStateLocal(const std::string& convDir, ThoiDiem now);

// --- the host's decision ---
struct NguonKetQua {
  bool safe = false;
  std::string signedState;  // empty: the cloud answered without a signed state
};
using NguonServer = std::function<Result<NguonKetQua>()>;

struct QuyetOpts {
  std::string ConfigDir;
  std::string ConvID;
  std::string UserID;
  KeySet Keys;
  DongHo Now;
  NguonServer Server;               // the cloud's current answer; may be unset
  std::function<bool()> EverSafe;   // may be unset
  std::function<void()> GiaiPhong;  // after a signed not-safe verdict; may be unset
};
inline constexpr const char* kCanhBaoChuaXacNhan =
    "chưa xác nhận được trạng thái an toàn với máy chủ — nếu cuộc chat này đáng lẽ ở chế độ an toàn, hãy nối "
    "mạng rồi mở lại";
struct KetQuaQuyet {
  bool Safe = false;
  std::string Nguon;
  std::string CanhBao;
};
Result<KetQuaQuyet, LoiAn> QuyetSafe(const QuyetOpts& o);

// --- verified agent versions ---
using BangVerified = std::map<std::string, std::vector<std::string>>;
const BangVerified& Verified();
// Agents with a verified list, in display order, and their display names.
const std::vector<std::string>& cliHoTro();
std::string TenHienThiAgent(std::string_view agent);
BangVerified PhanTichVerified(std::string_view text);
std::string RutGonPhienBan(std::string_view agent, std::string_view v);
std::string ChuoiBanDaKiemChung(const BangVerified& m);

}  // namespace juv::safegate
