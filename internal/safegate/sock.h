// The host channel of safe mode: a local stream socket C/safe/sock that
// only the host's own user can reach. The host registers each safe chat's
// agent process; a safemod process asking over the channel is told its chat
// when the kernel's peer credentials lead, through its parents, to a
// registered process. Requests name no chat. A per-chat lock taken over the
// channel lives as long as its connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/hook.h"

namespace juv::safegate {

inline constexpr size_t kMaxDongKenh = 65536;                    // one request or answer line
inline constexpr size_t kMaxKetNoiKenh = 64;                     // connections served at once
inline constexpr std::chrono::milliseconds kChoDocKenh{2000};    // a request must arrive within this
inline constexpr std::chrono::milliseconds kNhipKiemSock{5000};  // how often the socket file is checked
inline constexpr int kMaxDoSauCha = 128;                         // parents walked from a caller

// C/safe/sock.
std::string DuongSock(const std::string& cfg);

struct NgheOpts {
  uint32_t uid = 0;  // the one uid served; NgheSock gives the host's own
  std::chrono::milliseconds nhipKiem = kNhipKiemSock;
  // After a "xong" (a script run ended) of a chat; may be unset.
  std::function<void(const std::string& conv)> SauRunXong;
  // When the socket file was replaced or removed under the host; the
  // listener then opens it again. May be unset.
  std::function<void()> KhiSockBiDoi;
};

class MaySock {
 public:
  struct Impl;
  explicit MaySock(std::unique_ptr<Impl> p);
  ~MaySock();
  MaySock(const MaySock&) = delete;
  MaySock& operator=(const MaySock&) = delete;
  // Stops listening, ends every connection (releasing its lock) and removes
  // the socket file; idempotent.
  void Dong();

 private:
  std::unique_ptr<Impl> p_;
};

Result<std::unique_ptr<MaySock>> NgheSock(const std::string& cfg);
Result<std::unique_ptr<MaySock>> NgheSockVoi(const std::string& cfg, NgheOpts o);

// --- registrations of the host process ---
Status DangKyPhien(int pid, const std::string& conv, const std::string& agent, const std::string& cwd,
                   const std::string& user);
// A registration for the length of a test run of the hook.
Result<std::function<void()>> DangKyPhienTam(int pid, const std::string& conv, const std::string& agent,
                                             const std::string& cwd, const std::string& user);
// Removes the registration of pid (the agent process ended).
void XoaPhien(int pid);
// Records the registration in the chat's folder ("phien.json").
Status GhiPhienBen(const std::string& cfg, const std::string& conv, const std::string& agent,
                   const std::string& convDir, int pid);

// --- callers ---
Result<ConvThongTin> HoiConvQuaSock(const std::string& cfg, std::chrono::milliseconds limit, const YeuCauKenh& y);
Result<ThaKhoa> XinKhoaQuaSock(const std::string& cfg, const std::string& kind);

}  // namespace juv::safegate
