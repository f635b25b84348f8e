#include "internal/manhinh/man_hinh_ao.h"

#include <fmt/format.h>
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/base/termsize.h"
#include "internal/gotmux/screen.h"
#include "internal/logx/log.h"

namespace juv::manhinh {

namespace {

constexpr size_t kCsiMax = 64;   // a longer control sequence is no mode switch we know
constexpr int kCsiSepsMax = 16;  // separators libvterm takes in one control sequence
// Shorter runs of plain text are not worth moving libvterm's cursor over.
constexpr size_t kPlainRunMin = 4;

// Modes a replaying viewer must never turn on: mouse reporting.
bool MouseMode(int m) { return m == 9 || m == 1000 || m == 1002 || m == 1003 || m == 1006 || m == 1016; }

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string CellText(const ManHinhAo::Cell& c) {
  std::string s;
  for (char32_t ch : c.chars) AppendUtf8(s, ch);
  return s;
}

// A blank cell without any style: the trailing ones of a line are dropped.
bool Plain(const ManHinhAo::Cell& c) {
  return c.width == 1 && c.chars.empty() && !c.bold && !c.italic && !c.blink && !c.reverse && !c.strike &&
         c.underline == 0 && c.fgType == 0 && c.bgType == 0;
}

std::string LineText(const ManHinhAo::Line& line) {
  std::string s;
  for (const auto& c : line) {
    if (c.width == 0) continue;
    s += c.chars.empty() ? std::string(" ") : CellText(c);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Sgr(const ManHinhAo::Cell& c) {
  std::string s = "0";
  if (c.bold) s += ";1";
  if (c.italic) s += ";3";
  if (c.underline == 1) s += ";4";
  if (c.underline == 2) s += ";21";
  if (c.underline == 3) s += ";4:3";
  if (c.blink) s += ";5";
  if (c.reverse) s += ";7";
  if (c.strike) s += ";9";
  auto colour = [&](int type, uint32_t v, int base, int bright, int ext) {
    if (type == 1 && v < 8) {
      s += ";" + std::to_string(base + static_cast<int>(v));
    } else if (type == 1 && v < 16) {
      s += ";" + std::to_string(bright + static_cast<int>(v) - 8);
    } else if (type == 1) {
      s += fmt::format(";{};5;{}", ext, v);
    } else if (type == 2) {
      s += fmt::format(";{};2;{};{};{}", ext, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    }
  };
  colour(c.fgType, c.fg, 30, 90, 38);
  colour(c.bgType, c.bg, 40, 100, 48);
  return "\x1b[" + s + "m";
}

bool SameStyle(const ManHinhAo::Cell& a, const ManHinhAo::Cell& b) {
  return a.bold == b.bold && a.italic == b.italic && a.blink == b.blink && a.reverse == b.reverse &&
         a.strike == b.strike && a.underline == b.underline && a.fgType == b.fgType && a.bgType == b.bgType &&
         a.fg == b.fg && a.bg == b.bg;
}

// One line's cells with the style changes between them; ends in default style.
void SerializeLine(std::string& out, const ManHinhAo::Line& line) {
  size_t end = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i].width != 0 && !Plain(line[i])) end = i + 1;
  }
  ManHinhAo::Cell pen;  // the default style
  for (size_t i = 0; i < end; ++i) {
    const auto& c = line[i];
    if (c.width == 0) continue;
    if (!SameStyle(c, pen)) {
      out += Sgr(c);
      pen = c;
      pen.chars.clear();
    }
    out += c.chars.empty() ? std::string(" ") : CellText(c);
  }
  if (!SameStyle(pen, ManHinhAo::Cell{})) out += "\x1b[0m";
}

std::string StripMouseDECSET(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 3, "\x1b[?") == 0) {
      size_t j = i + 3;
      int n = 0;
      size_t digits = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9' && digits < 6) n = n * 10 + (s[j++] - '0'), ++digits;
      if (digits > 0 && j < s.size() && (s[j] == 'h' || s[j] == 'l') && MouseMode(n)) {
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Packed line bytes: kStyle and 9 style bytes set the style of the cells
// after it; kHalf is the right half of a wide character; kBlank a cell
// without text; kWide comes before a cell of width 2; kMulti and a count
// before a cell of several characters (or of one below 0x20); any other
// byte starts one character, which is one cell.
constexpr char kStyle = 1, kHalf = 2, kBlank = 3, kWide = 4, kMulti = 5;

void PackStyle(std::string& out, const ManHinhAo::Cell& c) {
  out += kStyle;
  out += static_cast<char>((c.bold ? 1 : 0) | (c.italic ? 2 : 0) | (c.blink ? 4 : 0) | (c.reverse ? 8 : 0) |
                           (c.strike ? 16 : 0) | ((c.underline & 3) << 5));
  for (auto [type, v] : {std::pair{c.fgType, c.fg}, std::pair{c.bgType, c.bg}}) {
    out += static_cast<char>(type);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
}

// One UTF-8 character at s[i]; i moves past it. A broken byte reads as itself.
char32_t NextUtf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (i + n >= s.size()) n = 0;
  char32_t v = n == 0 ? c : n == 1 ? c & 0x1F : n == 2 ? c & 0x0F : c & 0x07;
  for (int k = 1; k <= n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(n) + 1;
  return v;
}

}  // namespace

std::string PackLine(const ManHinhAo::Line& line) {
  size_t end = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (!Plain(line[i])) end = i + 1;
  }
  std::string out;
  out.reserve(end + 8);
  ManHinhAo::Cell pen;
  for (size_t i = 0; i < end; ++i) {
    const auto& c = line[i];
    if (c.width == 0) {
      out += kHalf;
      continue;
    }
    if (!SameStyle(c, pen)) {
      PackStyle(out, c);
      pen = c;
    }
    if (c.width == 2) out += kWide;
    if (c.chars.empty()) {
      out += kBlank;
    } else if (c.chars.size() == 1 && c.chars[0] >= 0x20) {
      AppendUtf8(out, c.chars[0]);
    } else {
      out += kMulti;
      out += static_cast<char>(std::min<size_t>(c.chars.size(), 255));
      for (size_t k = 0; k < c.chars.size() && k < 255; ++k) AppendUtf8(out, c.chars[k]);
    }
  }
  out.shrink_to_fit();
  return out;
}

ManHinhAo::Line UnpackLine(std::string_view p) {
  ManHinhAo::Line line;
  ManHinhAo::Cell pen;
  bool wide = false;
  size_t i = 0;
  while (i < p.size()) {
    char b = p[i];
    if (b == kStyle && i + 9 < p.size()) {
      auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i + k])); };
      uint32_t a = u(1);
      pen.bold = a & 1;
      pen.italic = a & 2;
      pen.blink = a & 4;
      pen.reverse = a & 8;
      pen.strike = a & 16;
      pen.underline = static_cast<int>((a >> 5) & 3);
      pen.fgType = static_cast<int>(u(2));
      pen.fg = (u(3) << 16) | (u(4) << 8) | u(5);
      pen.bgType = static_cast<int>(u(6));
      pen.bg = (u(7) << 16) | (u(8) << 8) | u(9);
      i += 10;
      continue;
    }
    if (b == kHalf) {
      ManHinhAo::Cell half;
      half.width = 0;
      line.push_back(half);
      ++i;
      continue;
    }
    if (b == kWide) {
      wide = true;
      ++i;
      continue;
    }
    ManHinhAo::Cell c = pen;
    c.chars.clear();
    c.width = wide ? 2 : 1;
    wide = false;
    if (b == kBlank) {
      ++i;
    } else if (b == kMulti && i + 1 < p.size()) {
      size_t n = static_cast<unsigned char>(p[i + 1]);
      i += 2;
      for (size_t k = 0; k < n && i < p.size(); ++k) c.chars += NextUtf8(p, i);
    } else {
      c.chars += NextUtf8(p, i);
    }
    line.push_back(std::move(c));
  }
  return line;
}

namespace {

std::string PackedText(std::string_view p) { return LineText(UnpackLine(p)); }

}  // namespace

// One cell as the state layer leaves it: up to VTERM_MAX_CHARS_PER_CELL
// characters (none for a blank, kCont for the right half of a wide one)
// in the pen it was drawn or erased with.
struct ManHinhAo::VCell {
  uint32_t ch[VTERM_MAX_CHARS_PER_CELL] = {0};
  VTermColor fg{}, bg{};
  uint8_t bold : 1 = 0, italic : 1 = 0, blink : 1 = 0, reverse : 1 = 0, strike : 1 = 0, prot : 1 = 0;
  uint8_t underline = 0;
};

namespace {
constexpr uint32_t kCont = static_cast<uint32_t>(-1);
using VCell = ManHinhAo::VCell;
}  // namespace

// Rows are reached through map, so a scroll moves indices, not cells.
struct ManHinhAo::Grid {
  int rows = 0, cols = 0;
  std::vector<VCell> cells;
  std::vector<int> map;
  Grid(int r, int c, const VCell& blank) : rows(r), cols(c), cells(static_cast<size_t>(r) * c, blank), map(r) {
    for (int i = 0; i < r; ++i) map[static_cast<size_t>(i)] = i;
  }
  VCell* Row(int r) { return &cells[static_cast<size_t>(map[static_cast<size_t>(r)]) * cols]; }
  const VCell* Row(int r) const { return &cells[static_cast<size_t>(map[static_cast<size_t>(r)]) * cols]; }
  VCell* At(VTermPos p) {
    return p.row < 0 || p.row >= rows || p.col < 0 || p.col >= cols ? nullptr : Row(p.row) + p.col;
  }
};

namespace {

// The style of a cell as a Cell holds it.
struct Style {
  uint8_t flags = 0, underline = 0;
  int fgType = 0, bgType = 0;
  uint32_t fg = 0, bg = 0;
  bool operator==(const Style&) const = default;
};

void ColourOf(const VTermColor& col, bool fg, int& type, uint32_t& value) {
  value = 0;
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&col) : VTERM_COLOR_IS_DEFAULT_BG(&col)) {
    type = 0;
  } else if (VTERM_COLOR_IS_INDEXED(&col)) {
    type = 1;
    value = col.indexed.idx;
  } else {
    type = 2;
    value = (uint32_t{col.rgb.red} << 16) | (uint32_t{col.rgb.green} << 8) | col.rgb.blue;
  }
}

Style StyleOf(const VCell& c, bool screenReverse) {
  Style s;
  const bool rev = (c.reverse != 0) != screenReverse;
  s.flags = static_cast<uint8_t>((c.bold ? 1 : 0) | (c.italic ? 2 : 0) | (c.blink ? 4 : 0) | (rev ? 8 : 0) |
                                 (c.strike ? 16 : 0));
  s.underline = c.underline;
  ColourOf(c.fg, true, s.fgType, s.fg);
  ColourOf(c.bg, false, s.bgType, s.bg);
  return s;
}

ManHinhAo::Cell CellOf(const VCell* row, int col, int cols, bool screenReverse) {
  const VCell& v = row[col];
  ManHinhAo::Cell c;
  if (v.ch[0] == kCont) {
    c.width = 0;
    return c;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && v.ch[i]; ++i) c.chars += static_cast<char32_t>(v.ch[i]);
  c.width = col + 1 < cols && row[col + 1].ch[0] == kCont ? 2 : 1;
  Style s = StyleOf(v, screenReverse);
  c.bold = s.flags & 1;
  c.italic = s.flags & 2;
  c.blink = s.flags & 4;
  c.reverse = s.flags & 8;
  c.strike = s.flags & 16;
  c.underline = s.underline;
  c.fgType = s.fgType;
  c.bgType = s.bgType;
  c.fg = s.fg;
  c.bg = s.bg;
  return c;
}

// PackLine of a grid row, without building its cells first: this runs for
// every line that scrolls away.
bool SamePen(const VCell& a, const VCell& b) {
  return std::memcmp(&a.fg, &b.fg, sizeof a.fg) == 0 && std::memcmp(&a.bg, &b.bg, sizeof a.bg) == 0 &&
         a.bold == b.bold && a.italic == b.italic && a.blink == b.blink && a.reverse == b.reverse &&
         a.strike == b.strike && a.underline == b.underline;
}

bool PlainCell(const VCell& v, bool screenReverse) {
  return v.ch[0] == 0 && !v.bold && !v.italic && !v.blink && (v.reverse != 0) == screenReverse && !v.strike &&
         v.underline == 0 && VTERM_COLOR_IS_DEFAULT_FG(&v.fg) && VTERM_COLOR_IS_DEFAULT_BG(&v.bg);
}

std::string PackRow(const VCell* row, int cols, bool screenReverse) {
  int end = cols;
  while (end > 0 && PlainCell(row[end - 1], screenReverse)) --end;
  // Written into scratch room for the longest a cell can take (a style, a
  // wide mark, and several characters), then copied out once at its size.
  constexpr size_t kCellMax = 10 + 3 + 4 * VTERM_MAX_CHARS_PER_CELL;
  thread_local std::string scratch;
  scratch.resize(static_cast<size_t>(end) * kCellMax);
  char* const base = scratch.data();
  char* p = base;
  auto utf8 = [&p](uint32_t c) {
    std::string tmp;
    AppendUtf8(tmp, c);
    for (char ch : tmp) *p++ = ch;
  };
  Style pen;
  const VCell* last = nullptr;  // the cell pen was taken from
  for (int i = 0; i < end; ++i) {
    const VCell& v = row[i];
    if (v.ch[0] == kCont) {
      *p++ = kHalf;
      continue;
    }
    if (!last || !SamePen(v, *last)) {
      Style st = StyleOf(v, screenReverse);
      if (!(st == pen)) {
        ManHinhAo::Cell c;
        c.bold = st.flags & 1;
        c.italic = st.flags & 2;
        c.blink = st.flags & 4;
        c.reverse = st.flags & 8;
        c.strike = st.flags & 16;
        c.underline = st.underline;
        c.fgType = st.fgType;
        c.bgType = st.bgType;
        c.fg = st.fg;
        c.bg = st.bg;
        std::string style;
        PackStyle(style, c);
        std::memcpy(p, style.data(), style.size());
        p += style.size();
        pen = st;
      }
      last = &v;
    }
    if (i + 1 < cols && row[i + 1].ch[0] == kCont) *p++ = kWide;
    if (v.ch[0] == 0) {
      *p++ = kBlank;
    } else if (v.ch[0] >= 0x20 && (VTERM_MAX_CHARS_PER_CELL < 2 || v.ch[1] == 0)) {
      if (v.ch[0] < 0x80) {
        *p++ = static_cast<char>(v.ch[0]);
      } else {
        utf8(v.ch[0]);
      }
    } else {
      size_t n = 0;
      while (n < VTERM_MAX_CHARS_PER_CELL && v.ch[n]) ++n;
      *p++ = kMulti;
      *p++ = static_cast<char>(n);
      for (size_t k = 0; k < n; ++k) utf8(v.ch[k]);
    }
  }
  return std::string(base, static_cast<size_t>(p - base));
}

}  // namespace

void ManHinhAo::PushPackedLocked(std::string line) {
  sbBytes_ += line.size();
  sb_.push_back(std::move(line));
  while (!sb_.empty() &&
         (sb_.size() > static_cast<size_t>(manHinhAoScrollback) || sbBytes_ > manHinhAoScrollbackBytes)) {
    sbBytes_ -= sb_.front().size();
    sb_.pop_front();
  }
}

void ManHinhAo::PushRowLocked(int row) { PushPackedLocked(PackRow(grid_->Row(row), grid_->cols, screenReverse_)); }

// The screen layer over libvterm's state: what libvterm's own screen does,
// on rows that scroll by index.
struct VTermCallbacks {
  static ManHinhAo* M(void* user) { return static_cast<ManHinhAo*>(user); }
  static VCell Blank(const ManHinhAo& m) {
    VCell c;
    c.fg = m.pen_->fg;
    c.bg = m.pen_->bg;
    return c;
  }
  static int PutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* m = M(user);
    ManHinhAo::Grid& g = *m->grid_;
    if (pos.row < 0 || pos.row >= g.rows || pos.col < 0 || pos.col >= g.cols) return 0;
    VCell* row = g.Row(pos.row);
    // The pen holds no characters: one copy, then the glyph's own.
    VCell cell = *m->pen_;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i]; ++i) cell.ch[i] = info->chars[i];
    cell.prot = info->protected_cell;
    row[pos.col] = cell;
    for (int col = 1; col < info->width && pos.col + col < g.cols; ++col) row[pos.col + col].ch[0] = kCont;
    m->edge_ = pos.col + info->width >= (info->dwl ? g.cols / 2 : g.cols);
    m->edgeRow_ = pos.row;
    m->edgeCol_ = pos.col;
    m->edgeUnknown_ = false;
    return 1;
  }
  static int MoveCursor(VTermPos, VTermPos, int, void*) { return 1; }
  static int Erase(VTermRect rect, int selective, void* user) {
    auto* m = M(user);
    ManHinhAo::Grid& g = *m->grid_;
    const VCell blank = Blank(*m);
    for (int row = std::max(0, rect.start_row); row < g.rows && row < rect.end_row; ++row) {
      VCell* r = g.Row(row);
      for (int col = std::max(0, rect.start_col); col < g.cols && col < rect.end_col; ++col) {
        if (selective && r[col].prot) continue;
        r[col] = blank;
      }
    }
    return 1;
  }
  static int MoveRect(VTermRect dest, VTermRect src, void* user) {
    auto* m = M(user);
    ManHinhAo::Grid& g = *m->grid_;
    const int cols = src.end_col - src.start_col;
    const int downward = src.start_row - dest.start_row;
    if (dest.start_row < 0 || dest.end_row > g.rows || src.start_row < 0 || src.end_row > g.rows || cols <= 0 ||
        dest.start_col < 0 || src.start_col < 0 || dest.start_col + cols > g.cols || src.start_col + cols > g.cols)
      return 1;
    const int n = dest.end_row - dest.start_row;
    for (int k = 0; k < n; ++k) {
      // The order that never reads a row already written.
      const int row = downward < 0 ? dest.end_row - 1 - k : dest.start_row + k;
      std::memmove(g.Row(row) + dest.start_col, g.Row(row + downward) + src.start_col, sizeof(VCell) * cols);
    }
    return 1;
  }
  // A whole-width scroll moves row indices; anything narrower falls back to
  // libvterm's copy through MoveRect and Erase.
  static int ScrollRect(VTermRect rect, int downward, int rightward, void* user) {
    auto* m = M(user);
    ManHinhAo::Grid& g = *m->grid_;
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != g.cols || rect.start_row < 0 ||
        rect.end_row > g.rows || rect.start_row >= rect.end_row)
      return 0;
    const int height = rect.end_row - rect.start_row;
    if (std::abs(downward) >= height) {
      Erase(rect, 0, user);
      return 1;
    }
    if (downward == 0) return 1;
    auto first = g.map.begin() + rect.start_row;
    auto last = g.map.begin() + rect.end_row;
    VTermRect gone = rect;
    if (downward > 0) {
      // Lines leaving the top of the normal screen go to the scroll-back.
      if (rect.start_row == 0 && m->grid_ == m->grids_[0].get()) {
        for (int row = 0; row < downward; ++row) m->PushRowLocked(row);
      }
      std::rotate(first, first + downward, last);
      gone.start_row = rect.end_row - downward;
    } else {
      std::rotate(first, last + downward, last);
      gone.end_row = rect.start_row - downward;
    }
    Erase(gone, 0, user);
    return 1;
  }
  static int InitPen(void*) { return 1; }
  static int SetPenAttr(VTermAttr attr, VTermValue* val, void* user) {
    VCell& p = *M(user)->pen_;
    switch (attr) {
      case VTERM_ATTR_BOLD:
        p.bold = val->boolean ? 1 : 0;
        break;
      case VTERM_ATTR_UNDERLINE:
        p.underline = static_cast<uint8_t>(val->number & 3);
        break;
      case VTERM_ATTR_ITALIC:
        p.italic = val->boolean ? 1 : 0;
        break;
      case VTERM_ATTR_BLINK:
        p.blink = val->boolean ? 1 : 0;
        break;
      case VTERM_ATTR_REVERSE:
        p.reverse = val->boolean ? 1 : 0;
        break;
      case VTERM_ATTR_STRIKE:
        p.strike = val->boolean ? 1 : 0;
        break;
      case VTERM_ATTR_FOREGROUND:
        p.fg = val->color;
        break;
      case VTERM_ATTR_BACKGROUND:
        p.bg = val->color;
        break;
      default:
        break;
    }
    return 1;
  }
  static int SetTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* m = M(user);
    if (prop == VTERM_PROP_ALTSCREEN) {
      m->grid_ = m->grids_[val->boolean ? 1 : 0].get();
      m->alt_ = val->boolean;
      if (!m->alt_) m->normal_.reset();
    } else if (prop == VTERM_PROP_CURSORVISIBLE) {
      m->cursorVisible_ = val->boolean;
    } else if (prop == VTERM_PROP_REVERSE) {
      m->screenReverse_ = val->boolean;
    }
    return 1;
  }
  static int Bell(void*) { return 1; }
  // As libvterm's screen: fewer rows push the lines above the cursor to the
  // scroll-back, more rows bring them back.
  static int Resize(int rows, int cols, VTermPos* delta, void* user) {
    auto* m = M(user);
    m->edgeUnknown_ = true;
    const bool alt = m->grid_ == m->grids_[1].get();
    ManHinhAo::Grid& g = *m->grid_;
    const int oldRows = g.rows;
    if (!alt && rows < g.rows) {
      VTermPos cursor;
      vterm_state_get_cursorpos(m->state_, &cursor);
      int row = g.rows - 1;
      for (; row >= rows; --row) {
        if (cursor.row == row) break;
        const VCell* r = g.Row(row);
        bool blank = true;
        for (int c = 0; c < g.cols && blank; ++c) blank = r[c].ch[0] == 0;
        if (!blank) break;
      }
      const int firstBlank = row + 1;
      if (firstBlank > rows) {
        ScrollRect(VTermRect{0, g.rows, 0, g.cols}, firstBlank - rows, 0, user);
        delta->row -= firstBlank - rows;
      }
    }
    const VCell blank = Blank(*m);
    for (auto& old : m->grids_) {
      auto fresh = std::make_unique<ManHinhAo::Grid>(rows, cols, blank);
      for (int r = 0; r < rows && r < old->rows; ++r) {
        std::memcpy(fresh->Row(r), old->Row(r), sizeof(VCell) * static_cast<size_t>(std::min(cols, old->cols)));
      }
      const bool shown = m->grid_ == old.get();
      old = std::move(fresh);
      if (shown) m->grid_ = old.get();
    }
    if (!alt && rows > oldRows) {
      ManHinhAo::Grid& ng = *m->grid_;
      for (int n = rows - oldRows; n > 0 && !m->sb_.empty(); --n) {
        ManHinhAo::Line line = UnpackLine(m->sb_.back());
        m->sbBytes_ -= m->sb_.back().size();
        m->sb_.pop_back();
        std::rotate(ng.map.begin(), ng.map.end() - 1, ng.map.end());
        VCell* r = ng.Row(0);
        for (int c = 0; c < cols; ++c) r[c] = blank;
        for (int c = 0; c < cols && static_cast<size_t>(c) < line.size(); ++c)
          r[c] = FromCell(line[static_cast<size_t>(c)]);
        delta->row++;
      }
    }
    return 1;
  }
  // As libvterm's screen: a line made double-width loses its right half.
  static int SetLineInfo(int row, const VTermLineInfo* now, const VTermLineInfo* old, void* user) {
    if (now->doublewidth && (!old->doublewidth || now->doubleheight != old->doubleheight)) {
      const int cols = M(user)->grid_->cols;
      Erase(VTermRect{row, row + 1, cols / 2, cols}, 0, user);
    }
    return 1;
  }
  // A scroll-back line back on the screen.
  static VCell FromCell(const ManHinhAo::Cell& c) {
    VCell v;
    vterm_color_indexed(&v.fg, 7);
    v.fg.type |= VTERM_COLOR_DEFAULT_FG;
    vterm_color_indexed(&v.bg, 0);
    v.bg.type |= VTERM_COLOR_DEFAULT_BG;
    if (c.width == 0) {
      v.ch[0] = kCont;
      return v;
    }
    for (size_t k = 0; k < c.chars.size() && k < VTERM_MAX_CHARS_PER_CELL; ++k) v.ch[k] = c.chars[k];
    v.bold = c.bold;
    v.italic = c.italic;
    v.blink = c.blink;
    v.reverse = c.reverse;
    v.strike = c.strike;
    v.underline = static_cast<uint8_t>(c.underline);
    if (c.fgType == 1) vterm_color_indexed(&v.fg, static_cast<uint8_t>(c.fg));
    if (c.fgType == 2) vterm_color_rgb(&v.fg, (c.fg >> 16) & 0xFF, (c.fg >> 8) & 0xFF, c.fg & 0xFF);
    if (c.bgType == 1) vterm_color_indexed(&v.bg, static_cast<uint8_t>(c.bg));
    if (c.bgType == 2) vterm_color_rgb(&v.bg, (c.bg >> 16) & 0xFF, (c.bg >> 8) & 0xFF, c.bg & 0xFF);
    return v;
  }
  static void Output(const char*, size_t, void*) {
    // The session answers the program's queries itself; what libvterm would answer is dropped.
  }
};

namespace {
const VTermStateCallbacks kStateCallbacks = {
    &VTermCallbacks::PutGlyph, &VTermCallbacks::MoveCursor, &VTermCallbacks::ScrollRect,  &VTermCallbacks::MoveRect,
    &VTermCallbacks::Erase,    &VTermCallbacks::InitPen,    &VTermCallbacks::SetPenAttr,  &VTermCallbacks::SetTermProp,
    &VTermCallbacks::Bell,     &VTermCallbacks::Resize,     &VTermCallbacks::SetLineInfo,
};
}  // namespace

std::shared_ptr<ManHinhAo> ManHinhAo::Moi(int cols, int rows) {
  if (cols <= 0 || rows <= 0) {
    cols = 80;
    rows = 24;
  }
  return std::shared_ptr<ManHinhAo>(new ManHinhAo(ClampTermCols(cols), ClampTermRows(rows)));
}

ManHinhAo::ManHinhAo(int cols, int rows) : cols_(cols), rows_(rows) {
  vt_ = vterm_new(rows, cols);
  if (!vt_) return;
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &VTermCallbacks::Output, this);
  state_ = vterm_obtain_state(vt_);
  pen_ = std::make_unique<VCell>();
  for (auto& g : grids_) g = std::make_unique<Grid>(rows, cols, VCell{});
  grid_ = grids_[0].get();
  vterm_state_set_callbacks(state_, &kStateCallbacks, this);
  vterm_state_reset(state_, 1);
}

ManHinhAo::~ManHinhAo() {
  if (vt_) vterm_free(vt_);
}

void ManHinhAo::ApplyModeLocked(int mode, bool on) {
  if (mode == 2004) bracketed_ = on;
  if (mode == 1) appCursor_ = on;
}

// Follows the byte stream as libvterm's parser reads it: far enough to know
// the private modes, to see a switch to the alternate screen before libvterm
// acts on it, and to know when bytes are plain text and what libvterm would
// make of them. Only controls and escapes in ground state come here.
int ManHinhAo::TrackLocked(unsigned char c) {
  // C0 controls act in every state, the shifts among them.
  if (c == 0x0e) tx_.gl = 1;
  if (c == 0x0f) tx_.gl = 0;
  auto escape = [&] {
    ps_ = P::Esc;
    escInter_ = 0;
    escInters_ = 0;
  };
  switch (ps_) {
    case P::Ground:
      tx_.afterText = false;
      if (c == 0x1b) escape();
      return 0;
    case P::Str:  // an OSC, DCS or the like: ends at BEL, ST, CAN or SUB
      if (c == 0x07 || c == 0x18 || c == 0x1a) ps_ = P::Ground;
      if (c == 0x1b) escape();
      return 0;
    case P::Esc:
      if (c == 0x1b) {
        escape();
        return 0;
      }
      if (c == 0x18 || c == 0x1a) {
        ps_ = P::Ground;
        return 0;
      }
      if (c < 0x20 || c >= 0x7f) return 0;  // acts, or is ignored, inside the sequence
      if (c < 0x30) {
        if (escInters_++ == 0) escInter_ = static_cast<char>(c);
        return 0;
      }
      ps_ = P::Ground;
      if (escInters_ == 0) {
        switch (c) {
          case '[':
            ps_ = P::Csi;
            csi_.clear();
            csiFull_ = csiCut_ = false;
            csiSeps_ = 0;
            break;
          case ']':
          case 'P':
          case '_':
          case '^':
          case 'X':
            ps_ = P::Str;
            break;
          case 'c':  // full reset
            bracketed_ = appCursor_ = false;
            tx_ = TextState{};
            break;
          case 'N':
          case 'O':
            tx_.single = true;
            break;
          case 'n':
            tx_.gl = 2;
            break;
          case 'o':
            tx_.gl = 3;
            break;
          default:
            break;
        }
        return 0;
      }
      {
        // A character set designated: only "B" is plain ASCII.
        const char* sets = "()*+-./";
        const char* at = std::strchr(sets, escInter_);
        if (escInter_ && at) {
          const int g = static_cast<int>(at - sets);
          tx_.gAscii[g < 4 ? g : g - 3] = g < 4 && escInters_ == 1 && c == 'B';
        }
      }
      return 0;
    case P::Csi:
      if (c == 0x1b) {
        escape();
        return 0;
      }
      if (c == 0x18 || c == 0x1a) {
        ps_ = P::Ground;
        return 0;
      }
      if (c < 0x20) return 0;  // C0 controls act inside a sequence and leave it going
      if (c >= 0x40 && c <= 0x7e) {
        ps_ = P::Ground;
        if (csiCut_ || csiFull_) return 0;
        return CsiDoneLocked(static_cast<char>(c));
      }
      if ((c == ';' || c == ':') && ++csiSeps_ >= kCsiSepsMax && !csiCut_) {
        csiCut_ = true;
        return kCsiCut;
      }
      if (csi_.size() < kCsiMax) {
        csi_ += static_cast<char>(c);
      } else {
        csiFull_ = true;
      }
      return 0;
  }
  return 0;
}

int ManHinhAo::CsiDoneLocked(char final) {
  if (csi_ == "!" && final == 'p') {
    appCursor_ = false;  // soft reset
    return 0;
  }
  if (final == 'q' && !csi_.empty() && csi_.back() == '"') {
    tx_.prot = !(csi_ == "\"" || csi_ == "0\"" || csi_ == "2\"");
    return 0;
  }
  if (final != 'h' && final != 'l') return 0;
  const bool on = final == 'h';
  const bool priv = !csi_.empty() && csi_[0] == '?';
  if (!csi_.empty() && !priv && (csi_[0] < '0' || csi_[0] > ';')) return 0;
  int seen = 0;
  size_t i = priv ? 1 : 0;
  while (i <= csi_.size()) {
    size_t j = csi_.find(';', i);
    if (j == std::string::npos) j = csi_.size();
    std::string p = csi_.substr(i, j - i);
    if (!p.empty() && p.size() < 6 && p.find_first_not_of("0123456789") == std::string::npos) {
      const int mode = std::atoi(p.c_str());
      if (!priv) {
        if (mode == 4) tx_.insert = on;
      } else {
        ApplyModeLocked(mode, on);
        if (mode == 6) tx_.origin = on;
        if (mode == 69) tx_.lrMargins = on;
        if (on && (mode == 1049 || mode == 1047 || mode == 47)) seen |= kAltOn;
      }
    } else if (!priv) {
      tx_.insert = true;  // not read: assume the worst
    }
    i = j + 1;
  }
  return seen;
}

void ManHinhAo::FeedLocked(std::string_view bytes) {
  // libvterm keeps per-write work on the stack: a few megabytes in one
  // write overflow it. Slices end before a character's first byte.
  constexpr size_t kLatToiDa = 32768;
  while (bytes.size() > kLatToiDa) {
    size_t cut = kLatToiDa;
    while (cut > kLatToiDa - 4 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    FeedSliceLocked(bytes.substr(0, cut));
    bytes.remove_prefix(cut);
  }
  FeedSliceLocked(bytes);
}

// Whether libvterm would draw printable ASCII at the cursor one cell after
// another, exactly as written: no character set but ASCII, no single shift,
// insert, origin mode or left and right margins, no protected pen, no
// character half read, no wrap pending, a line of single width.
bool ManHinhAo::PlainTextLocked() const {
  const TextState& t = tx_;
  if (!t.gAscii[t.gl] || t.single || t.insert || t.origin || t.lrMargins || t.prot || t.u8Need > 0 || edgeUnknown_)
    return false;
  return true;
}

// Writes all but the last of n printable ASCII bytes straight into the
// cells from the cursor on, as long as they stay left of the last column;
// libvterm then moves its cursor over them and draws the rest itself, so
// the pending wrap, the position a combining mark joins and the cursor it
// reports stay its own. The count written, 0 when it is not worth it.
size_t ManHinhAo::PlainRunLocked(const char* run, size_t n) {
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  Grid& g = *grid_;
  if (pos.row < 0 || pos.row >= g.rows || pos.col < 0 || pos.col >= g.cols - 1) return 0;
  if (edge_ && pos.row == edgeRow_ && pos.col == edgeCol_) return 0;
  const VTermLineInfo* li = vterm_state_get_lineinfo(state_, pos.row);
  if (!li || li->doublewidth || li->doubleheight) return 0;
  const size_t k = std::min(n - 1, static_cast<size_t>(g.cols - 1 - pos.col));
  if (k < kPlainRunMin) return 0;
  VCell cell = *pen_;
  cell.prot = 0;
  VCell* row = g.Row(pos.row) + pos.col;
  for (size_t x = 0; x < k; ++x) {
    cell.ch[0] = static_cast<unsigned char>(run[x]);
    row[x] = cell;
  }
  return k;
}

// libvterm joins a combining mark to the glyph before it only when both
// arrive in one write, if that glyph filled the last column: when a write
// ends there and the next starts with a character beyond ASCII, the glyph
// is drawn again in front of it, in the same write (the cursor steps off
// and back, which ends the pending wrap libvterm then sets again). What to
// write first; empty when nothing is.
std::string ManHinhAo::RejoinEdgeLocked() {
  if (!edge_ || !tx_.afterText || edgeUnknown_ || ps_ != P::Ground || tx_.origin || tx_.lrMargins || tx_.u8Need > 0)
    return {};
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  Grid& g = *grid_;
  if (pos.row != edgeRow_ || pos.col != edgeCol_ || pos.row < 0 || pos.row >= g.rows || pos.col < 0 ||
      pos.col >= g.cols)
    return {};
  const VCell& c = g.Row(pos.row)[pos.col];
  if (c.ch[0] == 0 || c.ch[0] == kCont) return {};
  std::string again = pos.col == g.cols - 1 ? "\x1b[C" : pos.col == 0 ? "\x1b[C\x1b[D" : "\x1b[D\x1b[C";
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.ch[i]; ++i) AppendUtf8(again, c.ch[i]);
  return again;
}

void ManHinhAo::FeedSliceLocked(std::string_view bytes) {
  const char* d = bytes.data();
  const size_t n = bytes.size();
  std::string lead;  // given in one write with the first bytes
  if (n > 0 && static_cast<unsigned char>(d[0]) >= 0x80) lead = RejoinEdgeLocked();
  size_t start = 0;  // d[start, i) is not given to libvterm yet
  auto give = [&](size_t upto) {
    if (!lead.empty()) {
      lead.append(d + start, upto - start);
      vterm_input_write(vt_, lead.data(), lead.size());
      lead.clear();
    } else if (upto > start) {
      vterm_input_write(vt_, d + start, upto - start);
    }
    start = upto;
  };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(d[i]);
    if (ps_ == P::Ground && c >= 0x20 && c != 0x7f) {
      if (c < 0x80) {
        size_t j = i + 1;
        while (j < n && static_cast<unsigned char>(d[j] - 0x20) < 0x5f) ++j;
        if (j - i > kPlainRunMin && PlainTextLocked()) {
          // Row by row: libvterm draws the glyph at the cursor and, past the
          // last column, the first of the next row (the wrap is its own).
          for (size_t at = i; j - at > kPlainRunMin;) {
            give(at);
            const size_t k = PlainRunLocked(d + at, j - at);
            if (k == 0) break;
            // CSI k C, k written backwards from the end.
            char cuf[24];
            char* p = cuf + sizeof cuf;
            *--p = 'C';
            for (size_t v = k; v > 0; v /= 10) *--p = static_cast<char>('0' + v % 10);
            *--p = '[';
            *--p = '\x1b';
            vterm_input_write(vt_, p, static_cast<size_t>(cuf + sizeof cuf - p));
            start = at + k;
            if (j - start <= 2) break;
            at = start + 2;
          }
        }
        tx_.u8Need = 0;
        i = j;
      } else {
        // libvterm reads up to six bytes a character.
        if (c >= 0xC0) {
          tx_.u8Need = c >= 0xFC ? 5 : c >= 0xF8 ? 4 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        } else if (tx_.u8Need > 0) {
          --tx_.u8Need;
        }
        ++i;
      }
      tx_.single = false;
      tx_.afterText = true;
      continue;
    }
    const bool cutting = ps_ == P::Csi && csiCut_;
    const int seen = TrackLocked(c);
    if (seen & kCsiCut) {
      // libvterm 0.1 overruns its argument array past 16 arguments: the
      // sequence is cancelled and the rest of it never reaches it.
      give(i);
      vterm_input_write(vt_, "\x18", 1);
      start = i + 1;
    } else if (cutting) {
      if (ps_ == P::Csi && c < 0x20) vterm_input_write(vt_, d + i, 1);
      start = ps_ == P::Esc ? i : i + 1;
    } else if ((seen & kAltOn) && !alt_) {
      // Keep the normal screen before the sequence's last byte switches it away.
      give(i);
      normal_ = ScreenLocked();
      VTermPos pos;
      vterm_state_get_cursorpos(state_, &pos);
      normalCursor_ = {pos.col, pos.row};
    }
    ++i;
  }
  give(n);
}

namespace {

// Bytes at the end of b that start a character whose rest has not come yet,
// as libvterm reads them: a lead byte up to 0xFD starts up to six bytes.
size_t IncompleteUtf8Tail(std::string_view b) {
  for (size_t k = 1; k <= 5 && k <= b.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(b[b.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xFE ? 0 : c >= 0xFC ? 6 : c >= 0xF8 ? 5 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    return need > k ? k : 0;
  }
  return 0;
}

}  // namespace

void ManHinhAo::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (!vt_ || bytes.empty()) return;
  try {
    // libvterm does not carry a half-read character across writes: hold it
    // back until the rest arrives.
    std::string joined;
    if (!utf8Tail_.empty()) {
      joined = utf8Tail_ + std::string(bytes);
      utf8Tail_.clear();
      bytes = joined;
    }
    size_t keep = IncompleteUtf8Tail(bytes);
    if (keep) {
      utf8Tail_.assign(bytes.substr(bytes.size() - keep));
      bytes.remove_suffix(keep);
    }
    FeedLocked(bytes);
  } catch (const std::exception& e) {
    logx::Printf("manHinhAo.Write panic (nuốt): {}", e.what());
  } catch (...) {
    logx::Printf("manHinhAo.Write panic (nuốt): {}", "ngoại lệ không rõ kiểu");
  }
}

void ManHinhAo::Resize(int cols, int rows) {
  std::lock_guard lk(mu_);
  if (cols <= 0) cols = 1;
  if (rows <= 0) rows = 1;
  cols = ClampTermCols(cols);
  rows = ClampTermRows(rows);
  if (!vt_) return;
  vterm_set_size(vt_, rows, cols);
  cols_ = cols;
  rows_ = rows;
  if (normal_) normal_->resize(static_cast<size_t>(rows));
}

void ManHinhAo::Reset() {
  std::lock_guard lk(mu_);
  if (!vt_) return;
  *pen_ = VCell{};
  for (auto& g : grids_) g = std::make_unique<Grid>(rows_, cols_, VCell{});
  grid_ = grids_[0].get();
  screenReverse_ = false;
  // A sequence the last write left half read is cancelled, not finished by
  // whatever comes next.
  vterm_input_write(vt_, "\x18", 1);
  vterm_state_reset(state_, 1);
  sb_ = {};
  sbBytes_ = 0;
  alt_ = false;
  normal_.reset();
  normalCursor_ = {0, 0};
  cursorVisible_ = true;
  utf8Tail_.clear();
  ps_ = P::Ground;
  tx_ = TextState{};
  edge_ = edgeUnknown_ = false;
}

void ManHinhAo::Track(std::string_view bytes) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (ps_ == P::Ground) {
      // Text between sequences switches no mode: skipped to the next escape.
      const void* esc = std::memchr(bytes.data() + i, 0x1b, bytes.size() - i);
      if (!esc) break;
      i = static_cast<size_t>(static_cast<const char*>(esc) - bytes.data());
    }
    TrackLocked(static_cast<unsigned char>(bytes[i]));
  }
}

std::pair<int, int> ManHinhAo::Size() {
  std::lock_guard lk(mu_);
  return {cols_, rows_};
}

ManHinhAo::Line ManHinhAo::RowLocked(int row) const {
  Line line;
  line.reserve(static_cast<size_t>(cols_));
  if (!grid_ || row < 0 || row >= grid_->rows) {
    line.resize(static_cast<size_t>(cols_));
    return line;
  }
  const VCell* r = grid_->Row(row);
  for (int x = 0; x < grid_->cols; ++x) line.push_back(CellOf(r, x, grid_->cols, screenReverse_));
  return line;
}

std::vector<ManHinhAo::Line> ManHinhAo::ScreenLocked() const {
  std::vector<Line> rows;
  rows.reserve(static_cast<size_t>(rows_));
  for (int y = 0; y < rows_; ++y) rows.push_back(RowLocked(y));
  return rows;
}

std::string ManHinhAo::Serialize() {
  std::lock_guard lk(mu_);
  if (!vt_) return "";
  std::string out;
  // The normal buffer: scroll-back, then its screen, so the replaying
  // terminal ends with the same lines above and on its screen.
  std::vector<Line> screen = ScreenLocked();
  const std::vector<Line>& normal = alt_ && normal_ ? *normal_ : screen;
  bool first = true;
  for (const auto& line : sb_) {
    if (!first) out += "\r\n";
    first = false;
    SerializeLine(out, UnpackLine(line));
  }
  for (const auto& line : normal) {
    if (!first) out += "\r\n";
    first = false;
    SerializeLine(out, line);
  }
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  std::pair<int, int> normalCur = alt_ ? normalCursor_ : std::pair<int, int>{pos.col, pos.row};
  out += fmt::format("\x1b[{};{}H", normalCur.second + 1, normalCur.first + 1);
  if (alt_) {
    out += "\x1b[?1049h\x1b[H\x1b[2J";
    for (size_t y = 0; y < screen.size(); ++y) {
      out += fmt::format("\x1b[{};1H", y + 1);
      SerializeLine(out, screen[y]);
    }
    out += fmt::format("\x1b[{};{}H", pos.row + 1, pos.col + 1);
  }
  if (appCursor_) out += "\x1b[?1h";
  if (bracketed_) out += "\x1b[?2004h";
  if (!cursorVisible_) out += "\x1b[?25l";
  return StripMouseDECSET(out);
}

bool ManHinhAo::IsAlt() {
  std::lock_guard lk(mu_);
  return vt_ && alt_;
}

bool ManHinhAo::ChuaChu(std::string_view needle) {
  std::lock_guard lk(mu_);
  if (!vt_ || needle.empty()) return false;
  for (const auto& line : sb_) {
    if (PackedText(line).find(needle) != std::string::npos) return true;
  }
  // While the alternate screen shows, the normal one is our copy.
  std::vector<Line> normal;
  if (!alt_) {
    normal = ScreenLocked();
  } else if (normal_) {
    normal = *normal_;
  }
  for (const auto& line : normal) {
    if (LineText(line).find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string ManHinhAo::VanBan() {
  std::lock_guard lk(mu_);
  if (!vt_) return "";
  std::string out;
  if (!alt_) {
    for (const auto& line : sb_) out += PackedText(line) + "\n";
  }
  for (int y = 0; y < rows_; ++y) out += LineText(RowLocked(y)) + "\n";
  return out;
}

std::pair<bool, bool> ManHinhAo::CheDo() {
  std::lock_guard lk(mu_);
  return {bracketed_, appCursor_};
}

std::pair<int, int> ManHinhAo::Cursor() {
  std::lock_guard lk(mu_);
  if (!vt_) return {0, 0};
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  return {pos.col, pos.row};
}

std::vector<std::string> ManHinhAo::DongViewport() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (!vt_) return out;
  for (int y = 0; y < rows_; ++y) out.push_back(LineText(RowLocked(y)));
  return out;
}

std::vector<std::string> ManHinhAo::DongLichSu(int n) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (!vt_ || n <= 0 || alt_ || sb_.empty()) return out;
  size_t k = std::min(sb_.size(), static_cast<size_t>(n));
  for (size_t i = sb_.size() - k; i < sb_.size(); ++i) out.push_back(PackedText(sb_[i]));
  return out;
}

gotmux::Snapshot ManHinhAo::khungChuTron() {
  std::lock_guard lk(mu_);
  gotmux::Snapshot s;
  s.Proto = gotmux::Proto;
  s.Cols = cols_;
  s.Rows = rows_;
  if (!vt_) return s;
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  s.CX = pos.col;
  s.CY = pos.row;
  s.Alt = alt_;
  s.Cells.resize(static_cast<size_t>(rows_));
  for (int y = 0; y < rows_; ++y) {
    for (const auto& c : RowLocked(y)) {
      if (c.width == 0) continue;
      gotmux::Cell cell{CellText(c)};
      if (c.width == 2) cell.W = 2;
      s.Cells[static_cast<size_t>(y)].push_back(std::move(cell));
    }
  }
  return s;
}

ScreenText ManHinhAo::Chu(int history) {
  std::lock_guard lk(mu_);
  ScreenText t;
  t.Mode = "term";
  t.Cols = cols_;
  t.Rows = rows_;
  if (!vt_) return t;
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  t.CX = pos.col;
  t.CY = pos.row;
  t.Alt = alt_;
  if (history < 0) history = 0;
  if (!alt_) {
    size_t k = std::min(sb_.size(), static_cast<size_t>(history));
    for (size_t i = sb_.size() - k; i < sb_.size(); ++i) t.Lines.push_back(PackedText(sb_[i]));
  }
  for (int y = 0; y < rows_; ++y) t.Lines.push_back(LineText(RowLocked(y)));
  return t;
}

std::string ToJSON(const ScreenText& t) {
  nlohmann::ordered_json j = {{"mode", t.Mode}, {"cols", t.Cols}, {"rows", t.Rows},  {"cx", t.CX},
                              {"cy", t.CY},     {"alt", t.Alt},   {"lines", t.Lines}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool vtEmuBat(const std::function<bool()>& duocVTEmuCanary) {
  const char* raw = std::getenv("JUV_VT_EMU");
  std::string v = raw ? raw : "";
  size_t b = v.find_first_not_of(" \t\r\n\v\f");
  size_t e = v.find_last_not_of(" \t\r\n\v\f");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "off" || v == "false" || v == "0" || v == "no") return false;
  if (v.empty()) return duocVTEmuCanary && duocVTEmuCanary();
  return true;
}

ScreenText ChuCuaManO(gotmux::Screen& scr, int history) {
  if (history < 0) history = 0;
  gotmux::Snapshot snap = scr.Snapshot();
  ScreenText t;
  t.Mode = "gom";
  t.Cols = snap.Cols;
  t.Rows = snap.Rows;
  t.CX = snap.CX;
  t.CY = snap.CY;
  t.Alt = snap.Alt;
  int want = std::min(snap.Hist, history);
  int from = snap.Hist - want;
  while (want > 0) {
    int k = std::min(want, gotmux::MaxHistoryChunk);
    auto chunk = scr.HistoryRange(from, k);
    if (chunk.Lines.empty()) break;
    for (const auto& row : chunk.Lines) t.Lines.push_back(gotmux::RowText(row));
    from += static_cast<int>(chunk.Lines.size());
    want -= static_cast<int>(chunk.Lines.size());
  }
  for (const auto& row : snap.Cells) t.Lines.push_back(gotmux::RowText(row));
  return t;
}

}  // namespace juv::manhinh
