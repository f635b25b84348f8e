// The session side of the screen flows: building a new session's screen
// engines (cells in the Node emulator, or the in-process emulator when that
// cannot serve), the replay into a session's terminal, the fall-back to
// "term", and the background download of a private Node.js when the "gom"
// flow needs one.
//
// The session manager keeps the engines in its session and calls:
//   DungMan            once, while it builds the session (under its lock);
//   XvPhatLai          from the replay callback it passes in GomHooks;
//   MoiTuRing          in its roiTerm, to rebuild the screen from the output ring;
//   BaoRoiTerm         after a fall-back;
//   TaiNodeNeuThieu    from the host's start-up task when the flow is "gom".
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/gotmux/chan.h"
#include "internal/gotmux/screen.h"
#include "internal/manhinh/man_hinh_ao.h"
#include "internal/xv/xv.h"

namespace juv::manhinh {

inline constexpr std::chrono::hours taiNodeCho{1};  // pause after a failed Node download
// The Node download's failure for want of a login: no pause, the next session tries again.
inline constexpr ErrorKind KindChuaDangNhap{"screen-not-logged-in"};

// Replaceable hooks, set once at start-up; each has a working default or is
// skipped when unset.
// Whether the rodivaz add-on is installed and enabled; unset passes.
void DatCoRodivaz(std::function<bool()> fn);
// Reports a fall-back with its reason ("term-loi" feature use); unset: nothing.
void DatBaoRoiTerm(std::function<void(const std::string& lyDo)> fn);
// Opens the shared Node emulator; by default xv::Mo(timNodeXV).
void DatMoXV(std::function<xv::MoKQ()> fn);
// Whether a usable Node (major 20 or later) is present; by default timNodeXV.
void DatCoNodeXV(std::function<bool()> fn);
// Fetches the registry and makes sure the private Node.js is at least 20;
// fails with KindChuaDangNhap when no one is logged in.
void DatTaiNodeThat(std::function<Status()> fn);
// The private Node runtime's executable, when installed.
void DatTimNode(std::function<std::optional<std::string>()> fn);
// The version a Node executable prints ("v22.1.0"), "" when unknown.
void DatNodeVerCua(std::function<std::string(const std::string&)> fn);
// The clock of the download pause (tests).
void DatDongHoTai(std::function<std::chrono::steady_clock::time_point()> fn);
void BaoRoiTerm(const std::string& lyDo);

// The host's shared terminal emulator (the Node process), started on first use.
xv::MoKQ moXV();

// The private runtime when it is Node 20 or later, else "node" on PATH.
Result<std::string> timNodeXV();

// Starts one background download of the private Node.js when no usable
// Node is present, at most one at a time, not again within an hour of a
// failure.
void TaiNodeNeuThieu();
bool taiNodeHong();
// A download is running now.
bool taiNodeDang();
// The fall-back reason for a failure to open the Node emulator.
std::string lyDoXV(const xv::MoKQ& loi);

// What the session gives its terminal: query answers to write into the
// pseudo terminal under its write lock, its replay handler (which calls
// XvPhatLai), and its fall-back (roiTerm, then a forced redraw after 80 ms
// with the reason "xv-hong"); the last runs in a background task.
struct GomHooks {
  std::function<void(std::string)> traLoi;
  std::function<void()> phatLai;
  std::function<void()> hong;
};

// A session's screen engines. A "gom" session has gscr, xvVT and doiMan
// and no emu; a "term" session has emu only.
struct ManHinhPhien {
  std::string manHinh;  // "gom" or "term"
  std::string lyDoTerm;
  std::shared_ptr<ManHinhAo> emu;
  std::shared_ptr<gotmux::Screen> gscr;
  std::shared_ptr<xv::VT> xvVT;
  std::shared_ptr<gotmux::Signal> doiMan;
};

ManHinhPhien DungMan(const std::string& key, const std::string& flow, int cols, int rows, const GomHooks& hooks);

// Replays the session's recent output (raw, and rawN counted on the same
// stream) into its terminal and logs it; true when a redraw must follow (the
// copy misses older output or the size changed) and the session is open.
bool XvPhatLai(xv::VT& vt, const std::string& key, std::string_view raw, int64_t rawN, bool coDoiTuRing, bool closed);

// A new in-process emulator that shows what viewers have seen: the output ring fed in.
std::shared_ptr<ManHinhAo> MoiTuRing(int cols, int rows, std::string_view ring);

}  // namespace juv::manhinh
