// The in-process terminal emulator of a "term" session: libvterm's state
// layer reads the byte stream; the cells are kept here, in rows that scroll
// by moving row indices rather than cells (a flood of lines costs the same
// whatever the screen's size), beside our own scroll-back ring, the private
// input modes, a copy of the normal screen while the alternate one is shown,
// and a serialiser that writes the whole state back as escape sequences.
// Runs of plain ASCII skip libvterm's parser: they are written into the
// cells here while its character sets, modes and pending wrap are plain, and
// libvterm only moves its cursor over them.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gotmux/packet.h"

struct VTerm;
struct VTermState;

namespace juv::gotmux {
class Screen;
}

namespace juv::manhinh {

inline constexpr int manHinhAoScrollback = 5000;
// The scroll-back is kept packed (text, and a style only where it changes);
// whichever of the two caps is reached first drops the oldest lines.
inline constexpr size_t manHinhAoScrollbackBytes = 2 << 20;

// The plain-text view of a session's screen.
struct ScreenText {
  std::string Mode;  // "gom" or "term"
  int Cols = 0;
  int Rows = 0;
  int CX = 0;
  int CY = 0;
  bool Alt = false;
  std::vector<std::string> Lines;  // scroll-back lines asked for, then the screen rows
};
std::string ToJSON(const ScreenText& t);

class ManHinhAo {
 public:
  // 80 x 24 for sizes of 0 or less; 5000 lines of scroll-back.
  static std::shared_ptr<ManHinhAo> Moi(int cols, int rows);
  ~ManHinhAo();
  ManHinhAo(const ManHinhAo&) = delete;
  ManHinhAo& operator=(const ManHinhAo&) = delete;

  void Write(std::string_view bytes);
  void Resize(int cols, int rows);  // values of 0 or less become 1
  // A blank screen without scroll-back, for a replay of the newest output
  // after the feed skipped what it could not catch up on; the input modes
  // stay, a sequence half read ends.
  void Reset();
  // Follows the input modes in bytes that are not drawn (a sequence may
  // span calls); a Reset comes before anything is drawn again.
  void Track(std::string_view bytes);
  // The whole state as escape sequences, never switching mouse modes.
  std::string Serialize();
  bool IsAlt();
  // Searches the normal buffer (scroll-back and screen), not the alternate one.
  bool ChuaChu(std::string_view needle);
  // Every line of the active buffer, trailing blanks trimmed, each with "\n".
  std::string VanBan();
  // (bracketed paste on, application cursor keys on)
  std::pair<bool, bool> CheDo();
  std::pair<int, int> Cursor();  // (column, row)
  std::vector<std::string> DongViewport();
  // The last n scroll-back lines, oldest first; none on the alternate screen.
  std::vector<std::string> DongLichSu(int n);
  gotmux::Snapshot khungChuTron();
  ScreenText Chu(int history);
  std::pair<int, int> Size();  // (cols, rows)

  struct Cell;
  using Line = std::vector<Cell>;
  struct VCell;
  struct Grid;

 private:
  ManHinhAo(int cols, int rows);
  void FeedLocked(std::string_view bytes);
  void FeedSliceLocked(std::string_view bytes);
  Line RowLocked(int row) const;
  std::vector<Line> ScreenLocked() const;
  // What TrackLocked saw in a byte: a switch to the alternate screen, or a
  // control sequence libvterm cannot take (its bytes up to the end are not
  // given to it).
  enum Seen : int { kAltOn = 1, kCsiCut = 2 };
  int TrackLocked(unsigned char c);
  int CsiDoneLocked(char final);
  bool PlainTextLocked() const;
  size_t PlainRunLocked(const char* run, size_t n);
  std::string RejoinEdgeLocked();
  void ApplyModeLocked(int mode, bool on);

  friend struct VTermCallbacks;

  mutable std::mutex mu_;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  int cols_, rows_;
  // The normal and the alternate screen's cells; grid_ is the one shown.
  std::unique_ptr<Grid> grids_[2];
  Grid* grid_ = nullptr;
  std::unique_ptr<VCell> pen_;
  bool screenReverse_ = false;
  void PushRowLocked(int row);
  void PushPackedLocked(std::string line);
  std::deque<std::string> sb_;  // packed lines (PackLine), oldest first
  size_t sbBytes_ = 0;
  bool alt_ = false;
  bool cursorVisible_ = true;
  std::optional<std::vector<Line>> normal_;  // the normal screen while the alternate one shows
  std::pair<int, int> normalCursor_{0, 0};

  // Private modes, read from the byte stream as it passes.
  bool bracketed_ = false;
  bool appCursor_ = false;
  std::string utf8Tail_;  // a character split across writes, held back
  enum class P { Ground, Esc, Csi, Str } ps_ = P::Ground;
  std::string csi_;
  bool csiFull_ = false;  // too long to be a mode switch we know
  bool csiCut_ = false;   // not given to libvterm up to its last byte
  int csiSeps_ = 0;
  char escInter_ = 0;  // an escape sequence's first intermediate byte
  int escInters_ = 0;

  // What text written straight into the cells must know of libvterm's own
  // state, read from the stream: the character sets (G0-G3, the one shifted
  // in, a single shift waiting), insert and origin mode, left and right
  // margins, protected cells, a character half read, whether the last byte
  // was text.
  struct TextState {
    bool gAscii[4] = {true, true, true, true};
    int gl = 0;
    bool single = false;
    bool insert = false, origin = false, lrMargins = false, prot = false;
    int u8Need = 0;
    bool afterText = false;
  } tx_;
  // The last glyph touched the right edge: a wrap may be pending while the
  // cursor stays on it. After a size change it is not known until a glyph.
  bool edge_ = false;
  int edgeRow_ = 0, edgeCol_ = 0;
  bool edgeUnknown_ = false;
};

struct ManHinhAo::Cell {
  std::u32string chars;  // empty for a blank cell
  int width = 1;         // 2 for a wide character; 0 for its right half
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  int underline = 0;
  int fgType = 0, bgType = 0;  // 0 default, 1 indexed, 2 rgb
  uint32_t fg = 0, bg = 0;     // index, or 0xRRGGBB
  bool operator==(const Cell&) const = default;
};

// A scroll-back line packed: a cell of one character in the style before it
// is that character's UTF-8; trailing blank cells are left out.
std::string PackLine(const ManHinhAo::Line& line);
ManHinhAo::Line UnpackLine(std::string_view packed);

// The serialised-snapshot switch: JUV_VT_EMU off/false/0/no → false; empty
// → the account's early-access check; anything else → true.
bool vtEmuBat(const std::function<bool()>& duocVTEmuCanary);

// The text view of a cell screen (the "gom" half of ManHinhChu): up to
// history scroll-back lines, fetched in chunks of at most 500, then the rows.
ScreenText ChuCuaManO(gotmux::Screen& scr, int history);

}  // namespace juv::manhinh
