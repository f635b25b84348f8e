// The shared Node.js emulator process (Bo) and its virtual terminals (VT).
// One Bo serves every "gom" screen of the host: it runs the embedded script,
// speaks the frame protocol over the process's pipes, matches answers to
// requests, restarts a dead or hung process with a back-off and replays every
// terminal into the new one, and gives up for good after too many deaths.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/gotmux/chan.h"
#include "internal/gotmux/packet.h"
#include "internal/gotmux/vt.h"
#include "internal/safego/tasks.h"
#include "internal/xv/frame.h"

namespace juv::xv {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds hanHello = 3s;
inline constexpr std::chrono::milliseconds hanTraLoi = 2s;
inline constexpr int treToiDa = 3;
inline constexpr std::chrono::minutes cuaSoChet{10};
inline constexpr int chetToiDa = 5;
inline constexpr uint32_t kScrollback = 5000;
inline constexpr size_t kWriteChunk = 262144;      // 256 KiB per W or WQ frame
inline constexpr int64_t kQueueCeiling = 4194304;  // 4 MiB
inline constexpr int64_t kReopenLevel = 2097152;   // 2 MiB
inline constexpr std::chrono::milliseconds kCloseWait = 1s;
inline constexpr int kMinNode = 20;

inline constexpr const char* ErrKhongCoNode = "xv: không có Node ≥20";
inline constexpr const char* errChet = "xv: node đang dựng lại";

// Go-style duration text: 200ms, 2s, 10m0s, 1h0m0s.
std::string DurText(std::chrono::milliseconds d);

class Bo;
class VT;

// The Node finder of the caller: a path or an error.
using TimNode = std::function<Result<std::string>()>;

// What Mo gives: the shared process, or why there is none. khongCoNode
// marks ErrKhongCoNode (Node missing or older than 20), the one failure
// callers test for; the message then reads "xv: " and the reason.
struct MoKQ {
  std::shared_ptr<Bo> bo;
  Error loi;
  bool khongCoNode = false;
  explicit operator bool() const { return bo != nullptr; }
};

// The shared Bo, started when needed.
MoKQ Mo(const TimNode& tim);
// Closes the current Bo, if any; the next Mo starts a fresh one.
void DongHet();

// Replaceable hooks, set once at start-up (tests set them too).
// Asks a Node executable for its version ("v22.1.0"), 3 s limit.
void DatHoiPhienBan(std::function<Result<std::string>(const std::string& node)> fn);
// Restart delays for the 1st, 2nd and 3rd-or-later death in the window.
void DatNhipDung(std::vector<std::chrono::milliseconds> nhip);
// The clock of the death window.
void DatDongHo(std::function<std::chrono::steady_clock::time_point()> now);

// Checks Node with the finder: the path and the version text as printed,
// or a Node error ("xv: " and the reason; it is ErrKhongCoNode).
struct NodeOK {
  std::string path;
  std::string ver;
};
Result<NodeOK> KiemNode(const TimNode& tim);

// The Node environment: the host's few needed variables and a fixed PATH.
std::vector<std::string> EnvSach();

struct Mode {
  bool AC = false;
  bool BP = false;
  std::string Mouse;  // "none" or empty when off
  bool SGR = false;
  bool operator==(const Mode&) const = default;
};
std::string ToJSON(const Mode& m);

// One capture of a terminal.
struct Khung {
  gotmux::Snapshot Snapshot;
  Mode M;
};

// A long frame: a window of absolutely numbered lines.
struct KhungDai {
  std::string The;  // "<open count>.<generation>"
  int Cols = 0;
  int Rows = 0;
  bool Alt = false;
  int CX = 0;
  int CY = 0;
  bool Hidden = false;
  int64_t Goc = 0;   // oldest kept line, -1 on the alternate screen
  int64_t Song = 0;  // first live-screen line, -1 on the alternate screen
  int64_t Dau = 0;   // first line of Lines, -1 on the alternate screen
  gotmux::Lines Lines;
  std::vector<bool> Wrap;
  Mode M;
};

struct VanBanKQ {
  std::vector<std::string> Lines;
  int Live = 0;
  int VY = 0;
  int Rows = 0;
  bool Alt = false;
};

class Bo : public std::enable_shared_from_this<Bo> {
 public:
  Bo(std::string node, std::string ver, std::string js);
  ~Bo();

  // Makes and starts a Bo over this script (what Mo does after its checks).
  static Result<std::shared_ptr<Bo>> Khoi(const std::string& node, const std::string& ver, const std::string& js);

  void Dong();
  std::shared_ptr<VT> NewVT(int cols, int rows);
  bool Hong() const { return hong_.load(); }
  const std::string& NodeVer() const { return ver_; }
  int Pid();
  bool DaDong();

 private:
  friend class VT;
  friend MoKQ Mo(const TimNode& tim);

  Status KhoiLocked();  // starts one process; mu_ not held
  void XepLocked(uint8_t kind, uint32_t sid, std::string_view payload);
  Result<std::string> Hoi(VT& vt, uint8_t op, const std::function<std::string(uint32_t id)>& build);
  std::shared_ptr<VT> Tim(uint32_t sid);
  void Ghi(int gen, std::shared_ptr<platform::Child> c);
  void Doc(int gen, std::shared_ptr<platform::Child> c, std::shared_ptr<FrameReader> r,
           std::shared_ptr<gotmux::Signal> thoat);
  void ChetRoi(int gen, const std::string& err);
  void DungLai();

  const std::string node_, ver_, js_;

  std::mutex mu_;
  std::condition_variable cond_;
  // The send queue shrank, a terminal closed or stopped waiting, or the
  // process came or went: what a terminal waiting to reopen looks at.
  std::condition_variable_any vanDi_;
  int the_ = 0;
  bool song_ = false;
  bool dong_ = false;
  std::shared_ptr<platform::Child> cmd_;
  std::deque<std::string> q_;
  int64_t qBytes_ = 0;
  std::map<uint32_t, std::shared_ptr<VT>> vts_;
  uint32_t nextSid_ = 0;
  std::map<uint32_t, std::shared_ptr<gotmux::Chan<std::string>>> cho_;
  uint32_t seq_ = 0;
  int treLien_ = 0;
  std::deque<std::chrono::steady_clock::time_point> chet_;
  std::atomic<bool> hong_{false};
  std::shared_ptr<gotmux::Signal> thoat_;
  safego::TaskGroup tasks_;  // restarts and terminal reopenings; last, so joined first
};

class VT : public gotmux::VT,
           public gotmux::VTDatBao,
           public gotmux::VTWriteHost,
           public gotmux::VTSnap,
           public std::enable_shared_from_this<VT> {
 public:
  VT(std::shared_ptr<Bo> b, uint32_t sid, int cols, int rows);

  // Callbacks of the owner; they must stay valid until Close.
  void DatTraLoi(std::function<void(std::string)> fn);
  void DatPhatLai(std::function<void()> fn);
  void DatHong(std::function<void()> fn);
  void DatBao(std::function<void()> fn) override;
  void OnOSC(int number, std::function<void(std::string)> cb) override;

  void Write(std::string_view bytes) override;
  bool WriteHost(std::string_view bytes) override;
  void Resize(int cols, int rows) override;
  std::pair<int, int> Size() override;
  // Replays the recent output raw; rawN counts every output byte the owner
  // had produced when it copied raw.
  void PhatLai(std::string_view raw, int64_t rawN);

  // A capture; on failure the last good one (or a blank grid of the
  // terminal's size) comes with the error.
  struct ChupKQ {
    Khung khung;
    std::string loi;  // empty on success
  };
  ChupKQ ChupKhung();
  gotmux::Snapshot Snap() override;
  gotmux::CursorPos Cursor() override;
  bool Alt() override;
  bool BracketedPaste() override;
  bool AppCursor() override;
  gotmux::Lines View() override;
  std::vector<bool> ViewWrap() override;
  int HistoryLen() override;
  std::pair<int, int64_t> HistoryBase() override;

  gotmux::Lines History() override;
  gotmux::Lines HistoryRange(int from, int n) override;
  std::pair<gotmux::Lines, std::vector<bool>> HistoryRangeWrap(int from, int n) override;
  gotmux::RangeState HistoryRangeState(int from, int n) override;
  gotmux::RangeAbs HistoryRangeAbs(int64_t absFrom, int n) override;

  Result<KhungDai> ChupDai(int64_t from, int count);
  Result<VanBanKQ> VanBanDay(bool screenOnly);
  std::string VanBan() override;
  bool ChuaChu(std::string_view needle) override;

  bool Hong() const { return b_->Hong(); }
  uint32_t Sid() const { return sid_; }
  void Close() override;

 private:
  friend class Bo;

  void Gui(uint8_t op, std::string_view bytes);
  void DungLaiSid(std::stop_token st);
  void XinPhatLai();
  void GuiTraLoi(std::string bytes);
  void Osc(std::string text);
  void BaoHong();
  void BaoDoi();
  gotmux::RangeAbs Hist(uint8_t kind, int64_t from, int count);

  const std::shared_ptr<Bo> b_;
  const uint32_t sid_;

  // Guarded by the Bo's mu_.
  int cols_, rows_;
  bool sanSang_ = false;
  int64_t wN_ = 0;
  int64_t boQua_ = 0;
  uint64_t ver_ = 0;
  int lanMo_ = 0;
  bool choHoi_ = false;
  bool daDong_ = false;

  // Guarded by mu_.
  std::mutex mu_;
  Khung cache_;
  uint64_t cacheV_ = 0;
  bool coCache_ = false;
  bool baoTre_ = false;
  std::function<void(std::string)> oscFn_;
  std::function<void(std::string)> traLoi_;
  std::function<void()> phatLai_;
  std::function<void()> onHong_;
  std::function<void()> bao_;
  std::shared_ptr<gotmux::Chan<std::string>> rep_ = std::make_shared<gotmux::Chan<std::string>>(64);
  bool repDong_ = false;
};

}  // namespace juv::xv
