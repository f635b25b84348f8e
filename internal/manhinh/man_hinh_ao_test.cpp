#include "internal/manhinh/man_hinh_ao.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace juv::manhinh {
namespace {

std::shared_ptr<ManHinhAo> Fed(const std::vector<std::string>& writes, int cols = 40, int rows = 6) {
  auto m = ManHinhAo::Moi(cols, rows);
  for (const auto& w : writes) m->Write(w);
  return m;
}

// What a viewer that replays the serialised screen ends up with.
std::shared_ptr<ManHinhAo> Replayed(ManHinhAo& m) {
  auto [cols, rows] = m.Size();
  auto r = ManHinhAo::Moi(cols, rows);
  r->Write(m.Serialize());
  return r;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "|";
  return s;
}

TEST(ManHinhAo, ByteStreamsGiveTheirTextViewsAndSurviveSerialisation) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string vanBan;  // the first lines of VanBan
    bool alt;
  };
  const Case cases[] = {
      {"colours",
       {"\x1b[31mred\x1b[0m \x1b[38;2;1;2;3mrgb\x1b[0m \x1b[1;4;7mbold\x1b[0m\r\n\x1b[44m  \x1b[0mx"},
       "red rgb bold\n  x\n",
       false},
      {"256 colours", {"\x1b[38;5;200;48;5;17mhi\x1b[0m \x1b[92mbright"}, "hi bright\n", false},
      {"wide and combining",
       {"a\xe5\xae\xbd"
        "b e\xcc\x81!"},
       "a\xe5\xae\xbd"
       "b e\xcc\x81!\n",
       false},
      {"split sequence and UTF-8", {"\x1b[3", "2mgreen \xe5", "\xae\xbd"}, "green \xe5\xae\xbd\n", false},
      {"alternate screen", {"normal\r\n\x1b[?1049h\x1b[Halt here"}, "alt here\n", true},
      {"alternate and back", {"normal\r\n\x1b[?1049h", "alt", "\x1b[?1049l"}, "normal\n", false},
      {"cursor moves", {"abc\x1b[2;5Hxy\x1b[1;2HZ"}, "aZc\n    xy\n", false},
  };
  for (const auto& c : cases) {
    auto m = Fed(c.writes);
    EXPECT_EQ(m->VanBan().substr(0, c.vanBan.size()), c.vanBan) << c.name;
    EXPECT_EQ(m->IsAlt(), c.alt) << c.name;
    auto r = Replayed(*m);
    EXPECT_EQ(r->VanBan(), m->VanBan()) << c.name;
    EXPECT_EQ(r->IsAlt(), m->IsAlt()) << c.name;
    EXPECT_EQ(r->Cursor(), m->Cursor()) << c.name;
    // Colours and attributes come back the same: the replay serialises alike.
    EXPECT_EQ(r->Serialize(), m->Serialize()) << c.name;
  }
}

TEST(ManHinhAo, ByteAtATimeGivesTheSameScreenAsOneWrite) {
  std::string stream =
      "one \x1b[1;31mred\x1b[0m \xe5\xae\xbd\r\n\x1b[?2004h\x1b[?1049h\x1b[2;3Halt \xf0\x9f\x98\x80"
      "\x1b[?1049l\x1b[38;2;200;100;50mrgb\x1b]0;title\x07 e\xcc\x81 end";
  auto whole = Fed({stream});
  auto bytes = ManHinhAo::Moi(40, 6);
  for (char c : stream) bytes->Write(std::string_view(&c, 1));
  EXPECT_EQ(bytes->Serialize(), whole->Serialize());
  EXPECT_EQ(bytes->VanBan(), whole->VanBan());
  EXPECT_EQ(bytes->CheDo(), whole->CheDo());
}

TEST(ManHinhAo, TextSnapshotKeepsWideCellsAndSpaces) {
  auto m = Fed({"a\xe5\xae\xbd"
                " e\xcc\x81"},
               10, 2);
  auto s = m->khungChuTron();
  EXPECT_EQ(s.Proto, 1);
  EXPECT_EQ(s.Cols, 10);
  EXPECT_EQ(s.Rows, 2);
  EXPECT_EQ(s.CX, 5);
  ASSERT_EQ(s.Cells.size(), 2u);
  ASSERT_EQ(s.Cells[0].size(), 9u);  // the wide character's right half has no cell
  EXPECT_EQ(s.Cells[0][1], (gotmux::Cell{"\xe5\xae\xbd", 2}));
  EXPECT_EQ(s.Cells[0][2].T, " ");
  EXPECT_EQ(s.Cells[0][3].T, "e\xcc\x81");
  EXPECT_EQ(s.Cells[0][4].T, "");
  EXPECT_EQ(s.Cells[1].size(), 10u);
  EXPECT_EQ(s.Seq, 0u);
  EXPECT_TRUE(s.Wrap.empty());
}

TEST(ManHinhAo, ScrollBackKeepsTheLast5000Lines) {
  std::string out;
  for (int i = 0; i < 5100; ++i) out += "line " + std::to_string(i) + "\r\n";
  auto m = Fed({out}, 20, 24);
  auto hist = m->DongLichSu(100000);
  ASSERT_EQ(hist.size(), 5000u);
  EXPECT_EQ(hist.front(), "line 77");
  EXPECT_EQ(hist.back(), "line 5076");
  EXPECT_EQ(m->DongLichSu(2), (std::vector<std::string>{"line 5075", "line 5076"}));
  EXPECT_EQ(m->Chu(0).Lines.size(), 24u);
  auto t = m->Chu(100);
  EXPECT_EQ(t.Lines.size(), 124u);
  EXPECT_EQ(t.Lines.front(), "line 4977");
  EXPECT_EQ(t.Mode, "term");
  EXPECT_TRUE(m->ChuaChu("line 80"));
  EXPECT_FALSE(m->ChuaChu("line 76\n"));
  EXPECT_FALSE(m->ChuaChu(""));
  // Scroll-back is replayed too.
  auto r = Replayed(*m);
  EXPECT_EQ(r->DongLichSu(100000), hist);
}

TEST(ManHinhAo, PackedScrollBackLinesKeepEveryCell) {
  using Cell = ManHinhAo::Cell;
  auto ch = [](std::u32string t, int w = 1) {
    Cell c;
    c.chars = std::move(t);
    c.width = w;
    return c;
  };
  Cell red = ch(U"r");
  red.fgType = 1;
  red.fg = 1;
  Cell rgbBg = ch(U"");
  rgbBg.bgType = 2;
  rgbBg.bg = 0x0a0b0c;
  rgbBg.bold = rgbBg.italic = rgbBg.blink = rgbBg.reverse = rgbBg.strike = true;
  rgbBg.underline = 3;
  Cell half;
  half.width = 0;
  const std::vector<std::pair<const char*, ManHinhAo::Line>> cases = {
      {"plain text, then a blank inside", {ch(U"a"), ch(U""), ch(U"b")}},
      {"a style that changes and changes back", {ch(U"a"), red, red, ch(U"c")}},
      {"every attribute on a blank cell", {rgbBg, ch(U"z")}},
      {"wide and combined characters", {ch(U"中", 2), half, ch(U"e\u0301"), ch(U"ế")}},
      {"characters that clash with the markers", {ch(U"\x01"), ch(U"\x05"), ch(U"x")}},
  };
  for (const auto& [name, line] : cases) {
    EXPECT_EQ(UnpackLine(PackLine(line)), line) << name;
  }
  // Trailing blank cells are not kept; blank cells with a style are.
  ManHinhAo::Line trailing = {ch(U"a"), ch(U""), ch(U"")};
  EXPECT_EQ(UnpackLine(PackLine(trailing)), ManHinhAo::Line{ch(U"a")});
  EXPECT_EQ(PackLine(ManHinhAo::Line(120, ch(U""))), "");
  EXPECT_EQ(UnpackLine(PackLine({rgbBg})).size(), 1u);
}

TEST(ManHinhAo, ScrollBackStaysWithinItsByteCap) {
  // Lines of 200 coloured cells, each cell its own colour: far larger packed
  // than plain text, so the byte cap is reached before the line cap.
  std::string line;
  for (int i = 0; i < 200; ++i) line += "\x1b[38;5;" + std::to_string(16 + i % 200) + "mx";
  line += "\x1b[0m\r\n";
  std::string out;
  for (int i = 0; i < 3000; ++i) out += line;
  auto m = Fed({out + "last\r\n"}, 200, 10);
  auto hist = m->DongLichSu(100000);
  ASSERT_FALSE(hist.empty());
  EXPECT_LT(hist.size(), 3000u);
  EXPECT_GT(hist.size(), 500u);
  EXPECT_EQ(hist.back(), std::string(200, 'x'));
  // A fresh screen keeps the modes but no scroll-back.
  m->Write("\x1b[?2004h");
  m->Reset();
  EXPECT_TRUE(m->DongLichSu(10).empty());
  EXPECT_EQ(m->VanBan(), std::string(10, '\n'));
  EXPECT_TRUE(m->CheDo().first);
  m->Track("\x1b[?2004l\x1b[?1h");
  EXPECT_EQ(m->CheDo(), (std::pair<bool, bool>{false, true}));
}

TEST(ManHinhAo, AlternateScreenHidesScrollBackButNotTheNormalBuffer) {
  auto m = Fed({"one\r\ntwo\r\nthree\r\nfour\r\n", "\x1b[?1049h\x1b[Hfull screen app"}, 20, 3);
  EXPECT_TRUE(m->IsAlt());
  EXPECT_TRUE(m->DongLichSu(10).empty());
  EXPECT_EQ(m->Chu(100).Lines, (std::vector<std::string>{"full screen app", "", ""}));
  EXPECT_TRUE(m->ChuaChu("one"));    // scroll-back
  EXPECT_TRUE(m->ChuaChu("three"));  // the normal screen behind the alternate one
  EXPECT_FALSE(m->ChuaChu("full screen"));
  std::string ser = m->Serialize();
  EXPECT_NE(ser.find("three"), std::string::npos);
  EXPECT_NE(ser.find("\x1b[?1049h"), std::string::npos);
  m->Write("\x1b[?1049l");
  EXPECT_FALSE(m->IsAlt());
  EXPECT_EQ(m->DongLichSu(10), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Lines(m->DongViewport()), "three|four||");
}

TEST(ManHinhAo, ModesAreTrackedAcrossWritesAndMouseNeverSerialised) {
  auto m = Fed({"\x1b[?20", "04h", "\x1b[?1h"});
  EXPECT_EQ(m->CheDo(), std::make_pair(true, true));
  m->Write("\x1b[?1l");
  EXPECT_EQ(m->CheDo(), std::make_pair(true, false));
  m->Write("\x1b[?1000;1006h\x1b[?25l");
  std::string ser = m->Serialize();
  for (const char* mode : {"?9h", "?1000", "?1002", "?1003", "?1006", "?1016"}) {
    EXPECT_EQ(ser.find(mode), std::string::npos) << mode;
  }
  EXPECT_NE(ser.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(ser.find("\x1b[?25l"), std::string::npos);
  m->Write(
      "\x1b"
      "c");
  EXPECT_EQ(m->CheDo(), std::make_pair(false, false));
}

TEST(ManHinhAo, SizesAndResize) {
  auto m = ManHinhAo::Moi(0, -5);
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
  m->Resize(0, 0);
  EXPECT_EQ(m->Size(), std::make_pair(1, 1));

  std::string out;
  for (int i = 0; i < 10; ++i) out += "l" + std::to_string(i) + "\r\n";
  auto t = Fed({out + "end"}, 10, 4);
  EXPECT_EQ(t->DongLichSu(100).size(), 7u);
  t->Resize(10, 6);  // taller: two lines come back from the scroll-back
  EXPECT_EQ(t->DongLichSu(100).size(), 5u);
  EXPECT_EQ(Lines(t->DongViewport()), "l5|l6|l7|l8|l9|end|");
  EXPECT_EQ(t->Cursor(), std::make_pair(3, 5));
  t->Resize(5, 2);
  EXPECT_EQ(t->Size(), std::make_pair(5, 2));
  EXPECT_EQ(t->Chu(0).Lines.back(), "end");

  // A size past the host's limit would make libvterm allocate its cells for
  // it (about 150 GB at 65535 square): each side stops at the limit.
  auto huge = ManHinhAo::Moi(65535, 65535);
  EXPECT_EQ(huge->Size(), std::make_pair(1000, 500));
  t->Resize(5000, 40);
  EXPECT_EQ(t->Size(), std::make_pair(1000, 40));
  t->Resize(80, 65535);
  EXPECT_EQ(t->Size(), std::make_pair(80, 500));
  t->Write("\x1b[999;999Hz");
  EXPECT_EQ(t->Cursor(), std::make_pair(79, 499));
}

// libvterm's own screen layer, the reference for the screen kept here: the
// text of every row, the cursor and what scrolled away.
class Reference {
 public:
  Reference(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    scr_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks cb = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &Push, &Pop};
    vterm_screen_set_callbacks(scr_, &cb, this);
    vterm_screen_enable_altscreen(scr_, 1);
    vterm_screen_reset(scr_, 1);
  }
  ~Reference() { vterm_free(vt_); }
  void Write(std::string_view b) { vterm_input_write(vt_, b.data(), b.size()); }
  void Resize(int cols, int rows) { vterm_set_size(vt_, rows, cols); }
  std::vector<std::string> Rows() {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    std::vector<std::string> out;
    for (int y = 0; y < rows; ++y) out.push_back(Text(y, cols));
    return out;
  }
  // The rows with a mark wherever the style changes.
  std::vector<std::string> StyledRows() {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    std::vector<std::string> out;
    for (int y = 0; y < rows; ++y) {
      std::string s, last = "-";
      for (int x = 0; x < cols; ++x) {
        VTermScreenCell c;
        vterm_screen_get_cell(scr_, VTermPos{y, x}, &c);
        if (c.chars[0] == static_cast<uint32_t>(-1)) continue;
        char style[96];
        std::snprintf(style, sizeof style, "<%d%d%d%d%d%d %d:%d,%d,%d %d:%d,%d,%d>", c.attrs.bold, c.attrs.underline,
                      c.attrs.italic, c.attrs.blink, c.attrs.reverse, c.attrs.strike, c.fg.type, c.fg.rgb.red,
                      c.fg.rgb.green, c.fg.rgb.blue, c.bg.type, c.bg.rgb.red, c.bg.rgb.green, c.bg.rgb.blue);
        if (style != last) s += last = style;
        if (c.chars[0] == 0) s += ' ';
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) s += Utf8(c.chars[i]);
      }
      out.push_back(s);
    }
    return out;
  }
  std::pair<int, int> Cursor() {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return {p.col, p.row};
  }
  std::vector<std::string> sb;

 private:
  static std::string Utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  }
  static std::string CellsText(const VTermScreenCell* cells, int cols) {
    std::string s;
    for (int x = 0; x < cols; ++x) {
      const auto& c = cells[x];
      if (c.chars[0] == static_cast<uint32_t>(-1)) continue;
      if (c.chars[0] == 0) s += ' ';
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) s += Utf8(c.chars[i]);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::string Text(int y, int cols) {
    std::vector<VTermScreenCell> cells(static_cast<size_t>(cols));
    for (int x = 0; x < cols; ++x) vterm_screen_get_cell(scr_, VTermPos{y, x}, &cells[static_cast<size_t>(x)]);
    return CellsText(cells.data(), cols);
  }
  static int Push(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<Reference*>(user)->sb.push_back(CellsText(cells, cols));
    return 1;
  }
  static int Pop(int, VTermScreenCell*, void*) { return 0; }
  VTerm* vt_;
  VTermScreen* scr_;
};

TEST(ManHinhAo, ScreenMatchesLibvtermsOwnScreen) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"lines scroll away", {lines, "tail"}},
      {"long lines wrap", {std::string(95, 'a') + "\r\n" + std::string(30, 'b')}},
      {"wide and combining characters, also at the right edge",
       {"ab\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81x\r\n", std::string(19, '-') + "\xe4\xb8\xad|\r\n"}},
      {"scroll region", {"\x1b[2;4r" + lines + "\x1b[r\x1b[Hhome"}},
      {"scroll region from the top", {"\x1b[1;3r\x1b[3H1\n2\n3\n4\n5\x1b[r"}},
      {"insert and delete lines and characters",
       {lines.substr(0, 200), "\x1b[2;1H\x1b[2L\x1b[4;3H\x1b[3M\x1b[1;2H\x1b[2@XY\x1b[5;1H\x1b[3P"}},
      {"scroll up and down by sequences", {lines.substr(0, 150), "\x1b[2S\x1b[3T\x1b[99S", "z"}},
      {"delete lines at the top row", {lines.substr(0, 150), "\x1b[H\x1b[2M"}},
      {"erases", {lines.substr(0, 150), "\x1b[2;3H\x1b[K\x1b[3;5H\x1b[1K\x1b[5;1H\x1b[J\x1b[1;1H\x1b[2X"}},
      {"alternate screen and back", {lines.substr(0, 100), "\x1b[?1049hALT\r\n" + lines, "\x1b[?1049lback"}},
      {"reverse index at the top", {"a\r\nb\x1b[H\x1bM\x1bMtop"}},
      {"tabs, backspace and origin mode", {"a\tb\tc\x08\x08Z\x1b[3;5r\x1b[?6h\x1b[1;1Hin\x1b[?6l"}},
      {"screen alignment", {"\x1b#8"}},
      {"full reset",
       {lines,
        "\x1b"
        "cfresh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ManHinhAo::Moi(20, 6);
    Reference ref(20, 6);
    for (const auto& w : c.writes) {
      m->Write(w);
      ref.Write(w);
    }
    EXPECT_EQ(Lines(m->DongViewport()), Lines(ref.Rows()));
    EXPECT_EQ(m->Cursor(), ref.Cursor());
    if (!m->IsAlt()) {
      std::vector<std::string> want = ref.sb;
      if (want.size() > 5000) want.erase(want.begin(), want.end() - 5000);
      // A full reset clears the reference's screen but not its pushed lines.
      if (std::string(c.name) != "full reset") {
        EXPECT_EQ(Lines(m->DongLichSu(100000)), Lines(want));
      }
    }
  }
}

TEST(ManHinhAo, SplitWritesMatchLibvtermsScreenFedAtOnce) {
  // Where a write ends must not change the screen: text that reaches the
  // last column, a wide character right after plain text, and writes that
  // end inside a sequence or a character.
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"plain text fills the last column, then wraps", {std::string(20, 'a'), "b", std::string(39, 'c') + "d\r\n"}},
      {"a wide character after plain text at the right edge",
       {std::string(19, 'x'), "\xe4\xb8\xad", "y", std::string(18, 'z') + "\xe4\xb8\xad\xe6\x96\x87"}},
      {"a write that ends inside an escape sequence",
       {"abc\x1b[", "2;3Hx\x1b", "[1mB\x1b[0", "m\x1b]0;ti", "tle\x07C"}},
      {"a write that ends inside a character",
       {"ab\xe4",
        "\xb8\xad"
        "c\xf0\x9f",
        "\x98\x80"
        "d e\xcc",
        "\x81"}},
      {"a combining mark in the next write", {"e", "\xcc\x81", std::string(10, 'f'), "\xcc\x81g"}},
      {"protected cells survive a selective erase", {"ab\x1b[1\"qPROT\x1b[0\"qcd", "\x1b[1;3H\x1b[?2K"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ManHinhAo::Moi(20, 6);
    Reference ref(20, 6);
    std::string all;
    for (const auto& w : c.writes) {
      m->Write(w);
      all += w;
    }
    ref.Write(all);
    EXPECT_EQ(Lines(m->DongViewport()), Lines(ref.Rows()));
    EXPECT_EQ(m->Cursor(), ref.Cursor());
    EXPECT_EQ(Lines(m->DongLichSu(100)), Lines(ref.sb));
  }
}

TEST(ManHinhAo, ResizeMatchesLibvtermsOwnScreen) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += "row " + std::to_string(i) + " of text\r\n";
  const std::string full(20, '#');  // leaves a wrap pending in the last column
  struct Case {
    const char* name;
    int cols, rows;
    std::string before = "";
  } cases[] = {{"shorter", 20, 3},
               {"narrower", 8, 6},
               {"wider and taller", 30, 9},
               {"smaller both ways", 5, 2},
               {"wider with a wrap pending", 30, 6, out + full},
               {"narrower with a wrap pending", 12, 6, out + full},
               {"same size with a wrap pending", 20, 6, full}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ManHinhAo::Moi(20, 6);
    Reference ref(20, 6);
    const std::string& first = c.before.empty() ? out : c.before;
    m->Write(first);
    ref.Write(first);
    m->Resize(c.cols, c.rows);
    ref.Resize(c.cols, c.rows);
    m->Write("after the resize");
    ref.Write("after the resize");
    EXPECT_EQ(Lines(m->DongViewport()), Lines(ref.Rows()));
    EXPECT_EQ(m->Cursor(), ref.Cursor());
  }
}

// Plain text is drawn straight into the cells while libvterm's own state
// stays plain; each case puts one piece of that state elsewhere, in writes
// cut where they may leave it pending. The screen, its styles, the cursor
// and the scroll-back must be what libvterm's screen makes of it all at once.
TEST(ManHinhAo, PlainTextMatchesLibvtermWhateverItsStateAndWrites) {
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "plain line number " + std::to_string(i) + "\r\n";
  const std::string x19(19, 'x'), x20(20, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"lines that scroll", {lines, "tail text"}},
      {"runs one short of, up to and past the last column",
       {x19 + "\r\n", x20 + "\r\n", x20 + "y\r\n", std::string(45, 'd')}},
      {"runs that wrap over several rows and scroll, lines ended by LF alone",
       {std::string(75, 'a') + "\n" + std::string(50, 'b') + "\n", std::string(130, 'c') + "\n" + lines}},
      {"a run that wraps at the bottom of a scroll region", {"\x1b[2;4r\x1b[3;5H" + std::string(70, 'r') + "\x1b[r"}},
      {"a wrap pending across writes", {x20, "next line text"}},
      {"a wrap pending, then the cursor put where it is", {x20, "\x1b[1;20H", "overwritten?"}},
      {"a wrap pending under a colour change", {x20 + "\x1b[1m", "bold after"}},
      {"a wide character leaves a wrap pending", {std::string(18, 'w') + "\xe4\xb8\xad", "after wide"}},
      {"autowrap off", {"\x1b[?7l" + std::string(30, 'z'), "more text\r\n\x1b[?7hwrapping again here now"}},
      {"insert mode", {"0123456789\r\x1b[4hINSERTED ", "more text\x1b[4l"}},
      {"insert mode among other modes", {"0123456789\r\x1b[20;4hINSERTED text\x1b[4;20l"}},
      {"origin mode in a region", {lines, "\x1b[3;5r\x1b[?6h\x1b[2;3Hinside the region text\x1b[?6l\x1b[r"}},
      {"origin mode, the cursor restored outside the region",
       {"\x1b[6;1H\x1b"
        "7\x1b[2;3r\x1b[?6h\x1b"
        "8",
        "outside the region\x1b[?6l\x1b[r"}},
      {"left and right margins", {"\x1b[?69h\x1b[5;12s\x1b[2;6Habcdefghijklmnop\x1b[s\x1b[?69l after"}},
      {"DEC graphics in G0", {"\x1b(0lqqqqqqqqk\r\n", "xxxxxx\x1b(B plain again"}},
      {"G1 shifted in and out", {"\x1b)0\x0elqqqqqqk\x0f", "qqqqqq normal\x0e", "qqqqqq\x0f"}},
      {"single shifts", {"\x1b*0\x1bNqqqqqqq ", "\x1b+0\x1bO", "qqqqqqq end"}},
      {"locking shifts of G2 and G3", {"\x1b*0\x1bnqqqqqqq ", "\x1b+A\x1bo####### \x0fqqqqqqqq"}},
      {"the UK set", {"\x1b(A######## \x1b(B########"}},
      {"a set of two intermediates", {"\x1b((Bqqqqqqq \x1b(Bqqqqqq"}},
      {"a combining mark in the next write", {"abcdefgh", "\xcc\x81rest of it"}},
      {"a combining mark after the last column", {x20, "\xcc\x81", "\xcc\x82next line"}},
      {"a combining mark after a wide last character",
       {std::string(18, 'w') + "\xe4\xb8\xad",
        "\xcc\x81"
        "after"}},
      {"a combining mark after the last column, autowrap off", {"\x1b[?7l" + x20, "\xcc\x81", "end"}},
      {"a combining mark after the last column and a control", {x20 + "\x1b[m", "\xcc\x81rest"}},
      {"a precomposed character after the last column", {x20, "\xc3\xa9 rest"}},
      {"colours and attributes",
       {"\x1b[1;31mred bold text\x1b[0m plain ", "\x1b[44mblue background text\x1b[0m\r\n\x1b[7mreversed text"}},
      {"protected text and a selective erase",
       {"\x1b[1\"qprotected text\x1b[0\"q normal text", "\x1b[2\"qnot protected", "\x1b[1;1H\x1b[?2J"}},
      {"a double-width line", {"\x1b#6double width line text\r\n", "\x1b#5single again text"}},
      {"tabs and backspaces inside runs", {"abc\tdefghij\x08\x08XYZW\tend of it"}},
      {"strings that hold text",
       {"\x1b]0;title text here\x07"
        "after title ",
        "\x1b]2;t\x1b\\after st ", "\x1bPq#0;2;0\x1b\\after dcs", "\x1b_apc text\x1b\\ after apc"}},
      {"a string cut short by a sequence or CAN",
       {"\x1b]0;ab\x1b[1mbold text ",
        "\x1b]0;cd\x18"
        "after cancel"}},
      {"a string that runs across writes", {"\x1b]0;a long ti", "tle text\x07", "drawn text"}},
      {"bytes beyond ASCII inside sequences",
       {"\x1b[1\xc3\xa9"
        "abcdefgh ",
        "\x1b(\xc3\xa9"
        "abcdefgh"}},
      {"a broken character before a run",
       {"\xe4\xb8"
        "abcdefgh ",
        "\xf8", "abcdefgh"}},
      {"controls that print nothing",
       {"abc\x7f"
        "defgh\x00ijklmn\x07opqrst"}},
      {"a scroll region filled from its bottom", {"\x1b[2;4r\x1b[4;1H" + lines + "\x1b[r"}},
      {"the alternate screen", {lines, "\x1b[?1049h\x1b[2;2Hfull screen text", "\x1b[?1049lback on the normal"}},
      {"a full reset in a changed state",
       {"\x1b(0\x1b[4h\x1b[?6hqqqq",
        "\x1b"
        "cqqqqqqq plain"}},
      {"the cursor saved and restored",
       {"\x1b(0\x1b"
        "7\x1b(Bqqqqqq\x1b"
        "8qqqqqqq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ManHinhAo::Moi(20, 6);
    Reference ref(20, 6);
    std::string all;
    for (const auto& w : c.writes) {
      m->Write(w);
      all += w;
    }
    ref.Write(all);
    EXPECT_EQ(Lines(m->DongViewport()), Lines(ref.Rows()));
    EXPECT_EQ(m->Cursor(), ref.Cursor());
    if (m->IsAlt()) continue;
    EXPECT_EQ(Lines(m->DongLichSu(100)), Lines(ref.sb));
    // The styles too: what a viewer replays of this screen.
    Reference replay(20, 6);
    replay.Write(m->Serialize());
    EXPECT_EQ(Lines(replay.StyledRows()), Lines(ref.StyledRows()));
  }
}

TEST(ManHinhAo, EveryCutOfAStreamGivesTheScreenOfOneWrite) {
  // Runs of text of every length against every state change above, cut in
  // two at each byte.
  const std::string stream =
      "one two three four\r\n\x1b[31mfive six seven eight nine\x1b[0m\r\n\x1b(0qqqq\x1b(B ten\r\n"
      "\x1b[4hin\x1b[4l eleven\x1b[?7l twelve thirteen fourteen\x1b[?7h\r\n\x1b]0;t\x07fifteen sixteen "
      "seventeen e\xcc\x81\xe4\xb8\xad eighteen nineteen twenty\x1b[1;1Htop\x1b[6;15Hbottom right";
  Reference ref(20, 6);
  ref.Write(stream);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto m = ManHinhAo::Moi(20, 6);
    m->Write(stream.substr(0, cut));
    m->Write(stream.substr(cut));
    ASSERT_EQ(Lines(m->DongViewport()), Lines(ref.Rows()));
    ASSERT_EQ(m->Cursor(), ref.Cursor());
    ASSERT_EQ(Lines(m->DongLichSu(100)), Lines(ref.sb));
  }
}

TEST(ManHinhAo, RandomStreamsCutAnywhereMatchLibvtermFedAtOnce) {
  // Streams drawn from pieces that change the state plain text depends on,
  // cut at random bytes; a fixed seed, so a failure repeats. Character sets
  // and characters beyond ASCII never share a stream: libvterm reads ASCII
  // that follows such a character in one write as UTF-8, past the set in
  // use, so there where a write ends decides what it draws.
  const std::vector<std::string> sets = {"\x1b(0", "\x1b)0", "\x1bN", "\x1b*0"};
  const std::vector<std::string> utf8 = {"\xc3\xa9", "e\xcc\x81", "\xcc\x81", "\xe4\xb8\xad"};
  const std::vector<std::string> common = {"\r\n",
                                           "\n",
                                           "\r",
                                           "\b",
                                           "\t",
                                           "\x1b[A",
                                           "\x1b[3C",
                                           "\x1b[2;7H",
                                           "\x1b[6;19H",
                                           "\x1b[K",
                                           "\x1b[1J",
                                           "\x1b[1;32m",
                                           "\x1b[0m",
                                           "\x1b[7m",
                                           "\x1b(B",
                                           "\x0e",
                                           "\x0f",
                                           "\x1b[4h",
                                           "\x1b[4l",
                                           "\x1b[?6h",
                                           "\x1b[?6l",
                                           "\x1b[2;5r",
                                           "\x1b[r",
                                           "\x1b[?7l",
                                           "\x1b[?7h",
                                           "\x1b"
                                           "7",
                                           "\x1b"
                                           "8",
                                           "\x1b#6",
                                           "\x1b#5",
                                           "\x1b]0;title\x07",
                                           "\x1b[1\"q",
                                           "\x1b[0\"q",
                                           "\x1b[L",
                                           "\x1b[2P",
                                           "\x1b[3@",
                                           "\x1bM",
                                           "\x1b"
                                           "D",
                                           "\x1b"
                                           "E",
                                           "\x1b[S"};
  std::mt19937 rng(20261218);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> pieces = common;
    for (const auto& p : round % 2 ? sets : utf8) pieces.push_back(p);
    std::string stream;
    for (int k = 0; k < 40; ++k) {
      if (pick(2) == 0) {
        const size_t len = 1 + pick(pick(4) == 0 ? 60 : 12);
        for (size_t x = 0; x < len; ++x) stream += static_cast<char>('a' + pick(26));
      } else {
        stream += pieces[pick(pieces.size())];
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << testing::PrintToString(stream));
    auto m = ManHinhAo::Moi(20, 6);
    Reference ref(20, 6);
    ref.Write(stream);
    for (size_t at = 0; at < stream.size();) {
      const size_t n = 1 + pick(pick(3) == 0 ? 4 : 40);
      m->Write(std::string_view(stream).substr(at, n));
      at += n;
    }
    ASSERT_EQ(Lines(m->DongViewport()), Lines(ref.Rows()));
    ASSERT_EQ(m->Cursor(), ref.Cursor());
    ASSERT_EQ(Lines(m->DongLichSu(1000)), Lines(ref.sb));
  }
}

TEST(ManHinhAo, OverlongControlSequencesAreDropped) {
  // libvterm 0.1 writes past its argument array from the 17th argument of a
  // control sequence on: such a sequence never reaches it, whole or in
  // pieces, and what follows it is drawn.
  std::string many = "\x1b[";
  for (int i = 0; i < 40; ++i) many += "1;";
  many += "31m";
  std::string colons = "\x1b[38:2:";
  for (int i = 0; i < 30; ++i) colons += "9:";
  colons += "m";
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"one write", {"before " + many + "after"}},
      {"cut inside the arguments", {"before " + many.substr(0, 25), many.substr(25) + "after"}},
      {"sub-parameters", {"before " + colons + "after"}},
      {"a control inside the sequence acts", {"before\r\n" + many.substr(0, 30) + "\r" + many.substr(30) + "after"}},
      {"ended by a new sequence", {"before " + many.substr(0, 50) + "\x1b[1mafter"}},
  };
  for (const auto& [name, writes] : cases) {
    SCOPED_TRACE(name);
    auto m = Fed(writes);
    std::string text = m->VanBan();
    EXPECT_NE(text.find("after"), std::string::npos) << text;
    EXPECT_EQ(text.find("1;"), std::string::npos) << text;
    EXPECT_EQ(text.find("31m"), std::string::npos) << text;
  }
  // Sixteen arguments are still a sequence libvterm reads.
  std::string sixteen = "\x1b[";
  for (int i = 0; i < 15; ++i) sixteen += "0;";
  auto m = Fed({sixteen + "1mbold"});
  EXPECT_NE(m->Serialize().find("\x1b[0;1mbold"), std::string::npos);
}

TEST(ManHinhAo, SerialisedSwitchFollowsTheVariable) {
  struct Case {
    const char* value;
    bool canary, want;
  };
  for (const Case& c :
       {Case{" OFF ", true, false}, Case{"no", true, false}, Case{"0", true, false}, Case{"yes", false, true},
        Case{"1", false, true}, Case{"", true, true}, Case{"", false, false}}) {
    setenv("JUV_VT_EMU", c.value, 1);
    EXPECT_EQ(vtEmuBat([&] { return c.canary; }), c.want) << c.value;
  }
  unsetenv("JUV_VT_EMU");
  EXPECT_TRUE(vtEmuBat([] { return true; }));
  EXPECT_FALSE(vtEmuBat(nullptr));
}

TEST(ManHinhAo, ScreenTextJSON) {
  ScreenText t{"term", 80, 24, 1, 2, false, {"a", "b\""}};
  EXPECT_EQ(ToJSON(t), R"({"mode":"term","cols":80,"rows":24,"cx":1,"cy":2,"alt":false,"lines":["a","b\""]})");
}

}  // namespace
}  // namespace juv::manhinh
