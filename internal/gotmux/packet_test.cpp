#include "internal/gotmux/packet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/gotmux/queries.h"

namespace juv::gotmux {
namespace {

Cell C(std::string t) { return Cell{std::move(t)}; }

TEST(PacketJSON, KeysInOrderAndEmptyMembersLeftOut) {
  Cell full{"x", 2, "ff0000", "i4", AttrBold | AttrUnderline, "https://a/b", 3};
  EXPECT_EQ(ToJSON(full), R"({"t":"x","w":2,"fg":"ff0000","bg":"i4","a":257,"l":"https://a/b","r":3})");
  EXPECT_EQ(ToJSON(Cell{}), "{}");

  Snapshot s;
  s.Proto = 1;
  s.Seq = 7;
  s.Cols = 3;
  s.Rows = 2;
  s.CX = 1;
  s.Cells = {{C("a")}, {}};
  EXPECT_EQ(ToJSON(s),
            R"({"proto":1,"seq":7,"cols":3,"rows":2,"cx":1,"cy":0,"hist":0,"hbase":0,"cells":[[{"t":"a"}],[]]})");
  s.Hidden = s.Alt = s.Dead = s.Degraded = s.Osc8Ok = true;
  s.Wrap = {true, false};
  s.Hist = 4;
  s.HBase = -1;
  EXPECT_EQ(ToJSON(s),
            R"({"proto":1,"seq":7,"cols":3,"rows":2,"cx":1,"cy":0,"hidden":true,"alt":true,"hist":4,)"
            R"("hbase":-1,"dead":true,"degraded":true,"cells":[[{"t":"a"}],[]],"wrap":[true,false],"osc8_ok":true})");

  HistoryChunk h;
  h.Proto = 1;
  h.Cols = 80;
  h.From = 2;
  h.Total = 9;
  h.HBase = 100;
  h.Lines = {{C("q")}};
  EXPECT_EQ(ToJSON(h), R"({"proto":1,"seq":0,"cols":80,"from":2,"total":9,"hbase":100,"lines":[[{"t":"q"}]]})");
  h.Degraded = true;
  h.Wrap = {false};
  EXPECT_EQ(
      ToJSON(h),
      R"({"proto":1,"seq":0,"cols":80,"from":2,"total":9,"hbase":100,"degraded":true,"lines":[[{"t":"q"}]],"wrap":[false]})");
}

TEST(PacketJSON, StringsAreEscapedAndStayValidUTF8) {
  std::string out;
  AppendJSONString(out, std::string("a\"b\\c\n\x01\xff") + "\xE2\x94\x80");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\xEF\xBF\xBD\xE2\x94\x80\"");
  // Whatever the text, the result parses.
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(PacketJSON, CellsRoundTripThroughTheirJSON) {
  Row r{{"a", 0, "010203", "", AttrItalic, "", 0}, {"宽", 2, "", "i200", 0, "u", 0}, {}};
  EXPECT_EQ(RowFromJSON(nlohmann::json::parse(ToJSON(r))), r);
  EXPECT_TRUE(RowFromJSON(nullptr).empty());
  EXPECT_EQ(LinesFromJSON(nlohmann::json::parse("[null,[{}]]")), (Lines{{}, {Cell{}}}));
  // Numbers beyond 64 bits read as missing instead of an undefined conversion.
  Cell c = CellFromJSON(nlohmann::json::parse(R"({"t":"x","r":1e300,"a":-1e30,"w":18446744073709551615})"));
  EXPECT_EQ(c, (Cell{"x", 0, "", "", 0, "", 0}));
  EXPECT_EQ(CellFromJSON(nlohmann::json::parse(R"({"r":3.9,"w":2})")).R, 3);
}

TEST(PacketRows, RowTextPackAndTrim) {
  EXPECT_EQ(RowText({C("a"), C(""), C("b"), C(""), C("")}), "a b");

  Row four{C("a"), C("b"), C(""), C("c")};
  Row packed = PackRow(four);
  ASSERT_EQ(packed.size(), 1u);
  EXPECT_EQ(packed[0].T, "ab c");
  EXPECT_EQ(packed[0].R, 4);

  Row withWide{C("a"), C("b"), Cell{"宽", 2}, C("c"), C("d")};
  Row p2 = PackRow(withWide);
  ASSERT_EQ(p2.size(), 3u);
  EXPECT_EQ(p2[0].T, "ab");
  EXPECT_EQ(p2[0].R, 2);
  EXPECT_EQ(p2[1], (Cell{"宽", 2}));
  EXPECT_EQ(p2[2].T, "cd");

  // A style change splits a run; a leading blank becomes a space once joined.
  Row styled{C(""), C("x"), Cell{"y", 0, "ff0000"}};
  Row p3 = PackRow(styled);
  ASSERT_EQ(p3.size(), 2u);
  EXPECT_EQ(p3[0].T, " x");
  EXPECT_EQ(p3[0].R, 2);
  EXPECT_EQ(p3[1].R, 0);

  Row trailing{C("a"), Cell{"", 0, "", "ff0000"}, C(""), C("")};
  EXPECT_EQ(TrimRow(trailing).size(), 2u);  // a coloured blank is content
}

TEST(PacketRows, TrimmedKeepsTheCursorRowUnpacked) {
  Snapshot s;
  s.CY = 1;
  s.Cells = {{C("a"), C("b"), C("")}, {C("c"), C("d"), C("")}};
  Snapshot t = s.Trimmed();
  EXPECT_EQ(t.Cells[0], (Row{Cell{"ab", 0, "", "", 0, "", 2}}));
  EXPECT_EQ(t.Cells[1], (Row{C("c"), C("d")}));
  EXPECT_EQ(s.Cells[0].size(), 3u);  // input unchanged
}

Snapshot BigSnapshot(int rows, int cols, bool links, bool colours) {
  Snapshot s;
  s.Proto = 1;
  s.Cols = cols;
  s.Rows = rows;
  for (int y = 0; y < rows; ++y) {
    Row r;
    for (int x = 0; x < cols; ++x) {
      Cell c{"x"};
      if (links) c.L = "https://example.com/" + std::string(60, 'p') + "/" + std::to_string(x);
      if (colours) {
        c.Fg = "ff00aa";
        c.Bg = "i" + std::to_string(x % 256);
        c.A = AttrBold;
      }
      r.push_back(c);
    }
    s.Cells.push_back(r);
  }
  return s;
}

TEST(PacketFit, SnapshotDegradesDetailButNeverRows) {
  Snapshot small = BigSnapshot(2, 3, true, true);
  auto r0 = FitSnapshotJSON(small, 0);
  EXPECT_EQ(r0.Bac, "");
  EXPECT_FALSE(r0.Snap.Degraded);
  EXPECT_TRUE(r0.Snap.Osc8Ok);
  Snapshot expect = small;
  expect.Osc8Ok = true;
  EXPECT_EQ(r0.Snap, expect);
  EXPECT_EQ(r0.Packet, ToJSON(expect));

  // Limit 0 means 512 KiB: 60 x 120 cells with links are more than that.
  Snapshot big = BigSnapshot(60, 120, true, false);
  ASSERT_GT(ToJSON(big).size(), MaxCellsPacketBytes);
  auto r1 = FitSnapshotJSON(big, 0);
  EXPECT_EQ(r1.Bac, "l");
  EXPECT_TRUE(r1.Snap.Degraded);
  EXPECT_LE(r1.Packet.size(), MaxCellsPacketBytes);
  EXPECT_EQ(r1.Snap.Cells.size(), 60u);

  struct Case {
    long limit;
    std::string bac;
  };
  Snapshot coloured = BigSnapshot(10, 20, true, true);
  size_t noLinks, noColours, textOnly;
  {
    Snapshot c = coloured;
    c.Osc8Ok = c.Degraded = true;
    for (auto& r : c.Cells)
      for (auto& x : r) x.L.clear();
    noLinks = ToJSON(c).size();
    for (auto& r : c.Cells)
      for (auto& x : r) x.Fg.clear(), x.Bg.clear();
    noColours = ToJSON(c).size();
    for (auto& r : c.Cells)
      for (auto& x : r) x.A = 0;
    textOnly = ToJSON(c).size();
  }
  for (const Case& c : {Case{static_cast<long>(noLinks), "l"}, Case{static_cast<long>(noColours), "mau"},
                        Case{static_cast<long>(textOnly), "chi_chu"}, Case{10, "chi_chu"}}) {
    auto r = FitSnapshotJSON(coloured, c.limit);
    EXPECT_EQ(r.Bac, c.bac) << c.limit;
    EXPECT_EQ(r.Snap.Cells.size(), 10u);
    EXPECT_TRUE(r.Snap.Degraded);
  }
  auto over = FitSnapshotJSON(coloured, 10);
  EXPECT_GT(over.Packet.size(), 10u);  // sent over the limit
  EXPECT_EQ(over.Snap.Cells[0][0], (Cell{"x"}));
}

TEST(PacketFit, HistoryHalvesLinesFirstThenDegradesTheLastOne) {
  HistoryChunk h;
  h.Proto = 1;
  h.From = 10;
  h.Total = 600;
  for (int i = 0; i < 500; ++i) {
    h.Lines.push_back({Cell{"line" + std::to_string(i)}});
    h.Wrap.push_back(i % 2 == 0);
  }
  // Room for 62 lines but not 125.
  HistoryChunk probe = h;
  probe.Lines.resize(62);
  probe.Wrap.resize(62);
  auto r = FitHistoryJSON(h, static_cast<long>(ToJSON(probe).size()));
  EXPECT_EQ(r.NGui, 62);
  EXPECT_EQ(r.NXin, 500);
  EXPECT_TRUE(r.Lowered);
  EXPECT_EQ(r.Bac, "");
  EXPECT_EQ(r.Chunk.Lines.size(), 62u);
  EXPECT_EQ(r.Chunk.Wrap.size(), 62u);
  EXPECT_EQ(r.Chunk.Lines[0][0].T, "line0");  // the oldest lines stay
  EXPECT_EQ(r.Chunk.From, 10);
  EXPECT_EQ(r.Chunk.Total, 600);

  HistoryChunk one;
  one.Lines = {{Cell{"x", 0, "ff0000", "", AttrBold, "https://l"}}};
  auto r1 = FitHistoryJSON(one, 5);
  EXPECT_EQ(r1.Bac, "chi_chu");
  EXPECT_EQ(r1.NGui, 1);
  EXPECT_FALSE(r1.Lowered);
  EXPECT_TRUE(r1.Chunk.Degraded);

  HistoryChunk none;
  auto r0 = FitHistoryJSON(none, 5);
  EXPECT_EQ(r0.NGui, 0);
  EXPECT_FALSE(r0.Lowered);
  EXPECT_EQ(r0.Bac, "");
}

TEST(PacketRange, BoundsFollowTheRangeRule) {
  struct Case {
    int64_t from;
    int n, count, start, end;
  };
  for (const Case& c :
       {Case{0, 10, 5, 0, 5}, Case{2, 2, 5, 2, 4}, Case{-3, 5, 10, 0, 2}, Case{-3, 3, 10, 0, 0},
        Case{-3, -1, 10, 0, 10}, Case{12, 4, 10, 10, 10}, Case{4, -1, 10, 4, 10}, Case{0, 0, 10, 0, 0}}) {
    auto [s, e] = RangeBounds(c.from, c.n, c.count);
    EXPECT_EQ(s, c.start) << c.from << " " << c.n;
    EXPECT_EQ(e, c.end) << c.from << " " << c.n;
  }
}

TEST(Queries, AnswersInRequestOrderAndOnceAcrossSplits) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {{"\x1b[6n"}, {"\x1b[5;10R"}},
      {{"\x1b[c\x1b[5n"}, {"\x1b[?1;2c\x1b[0n"}},
      {{"\x1b[0c"}, {"\x1b[?1;2c"}},
      {{"\x1b[?10", "04h"}, {"", "\x1b[O"}},
      {{"x\x1b[5n", "abc"}, {"\x1b[0n", ""}},  // not answered again from the tail
      {{"\x1b[?1004h\x1b[?1004h"}, {"\x1b[O\x1b[O"}},
  };
  for (const auto& c : cases) {
    std::string tail;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(AnswerQueries(c.writes[i], tail, 4, 9), c.answers[i]) << i;
      EXPECT_LE(tail.size(), 7u);
    }
  }
}

}  // namespace
}  // namespace juv::gotmux
