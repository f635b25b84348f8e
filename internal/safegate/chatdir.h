// A safe chat's folder and the shared files of safe mode: chat ids, atomic
// writes, append-only line files, decision logs, the per-chat lock table and
// the traces that keep safe mode failing closed (the safe-ever marker, the
// safe-off mark hwm.json and the removal of a chat's trace files).
// C is the configuration directory: C/safe/<chat>/ is the chat's safe folder.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/safegate/safeopen.h"

namespace juv::safegate {

inline constexpr uint64_t kMaxNhatKy = 1048576;  // a log over this is rotated to ".1"
inline constexpr size_t kMaxHang = 262144;       // one line of a line file
inline constexpr size_t kMaxDocHang = 1048576;   // all lines read from one file
inline constexpr size_t kMaxHwm = 4096;          // hwm.json
inline constexpr const char* kTepNhatKy = "decisions.log";
inline constexpr const char* kTepNhatKySom = "decisions-som.log";
inline constexpr const char* kDauEver = "{\"ever_safe\":true}";

bool ConvHopLe(std::string_view id);
// C/safe/<id>, not created; "conv_id không hợp lệ" for a bad id.
Result<std::string> ThuMucConv(const std::string& cfg, std::string_view id);

// mkdir -p; the folders it creates get mode 0700.
Status taoThuMuc(const std::string& dir);
// Writes the file whole through a unique temporary sibling (0600), then renames.
Status ghiTepNguyenTu(const std::string& dir, const std::string& name, std::string_view data);
// Characters below 32 and 127 become spaces.
std::string lamSach(std::string_view s);
// Creates the folders (0700) and opens a regular file for appending (0600),
// never through a link.
Result<Fd> moGhiThem(const std::string& path);
// The lines of a regular file (links followed), bounded per line and in all.
std::vector<std::string> docHang(const std::string& path);
// One decision-log line in dir/name; failures are swallowed.
void ghiNhatKyTen(const std::string& dir, const std::string& name, std::string_view verdict, std::string_view msg);
// A DENY line in C/safe/decisions-som.log (the chat is not known yet).
void ghiNhatKySom(const std::string& cfg, std::string_view msg);
// A CANARY line for a test run of the hook; loi is the test's error, if any.
void GhiCanary(const std::string& cfg, std::string_view id, std::string_view agent, std::string_view luc,
               const std::optional<std::string>& loi);

// --- per-chat locks ---
// "ghi" (run) excludes everything but memory writes; "doc" (doc, ls, grep) is
// shared by two at most; "mem" (a memory write) excludes only other memory writes.
bool KhoaHopLe(std::string_view kind);
inline constexpr std::chrono::milliseconds MaxChoSlot{10000};

class SoKhoa {
 public:
  // A release function that releases once, or the kind's "đang bận" text
  // after waiting cho.
  Result<std::function<void()>> Lay(const std::string& id, const std::string& kind, std::chrono::milliseconds cho);
  bool thu(const std::string& id, const std::string& kind);
  void nha(const std::string& id, const std::string& kind);
  // Chats with some lock held (for tests).
  size_t soConv();

 private:
  struct khoaConv {
    bool ghi = false;
    int doc = 0;
    bool mem = false;
  };
  bool thuLocked(const std::string& id, const std::string& kind);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, khoaConv> m_;
};
// The one table of the process.
SoKhoa& KhoaHost();
// A duration as "10s", "200ms", "1m30s".
std::string DangThoiGian(std::chrono::milliseconds d);

// --- traces ---
struct MocSafeOff {
  int64_t config_version = 0;
  int64_t approvals_epoch = 0;
  int64_t issued_at = 0;
  bool operator==(const MocSafeOff&) const = default;
};
Status EverGhi(const std::string& cfg, std::string_view id);
bool EverCo(const std::string& cfg, std::string_view id);
Status EverXoa(const std::string& cfg, std::string_view id);
bool DirDauVet(const std::string& cfg, std::string_view id);
std::optional<MocSafeOff> docHwm(const std::string& convDir);
// Raises the mark field by field under a lock on the chat's folder.
Status GhiSafeOff(const std::string& cfg, std::string_view id, int64_t cv, int64_t ep, int64_t iss);
Status DonDauVetSafe(const std::string& cfg, std::string_view id);
// The mark rule: whether a signed safe state (or an approvals blob), and a
// signed not-safe state, with these counters are blocked by the mark.
bool MocChanSafe(const std::optional<MocSafeOff>& m, int64_t cv, int64_t ep, int64_t iss);
bool MocChanKhongSafe(const std::optional<MocSafeOff>& m, int64_t cv, int64_t ep, int64_t iss);

}  // namespace juv::safegate
