#include "internal/xv/goi.h"

#include <gtest/gtest.h>

namespace juv::xv {
namespace {

gotmux::Row R(const std::string& text) {
  gotmux::Row r;
  for (char c : text) r.push_back(gotmux::Cell{c == ' ' ? "" : std::string(1, c)});
  return r;
}

// A window of lines starting at dau on a screen of `rows` rows.
KhungDai Frame(int64_t dau, std::vector<std::string> lines, int rows = 3) {
  KhungDai k;
  k.The = "1.0";
  k.Cols = 10;
  k.Rows = rows;
  k.Goc = 0;
  k.Dau = dau;
  k.Song = dau + static_cast<int64_t>(lines.size()) - rows;
  for (auto& l : lines) k.Lines.push_back(R(l));
  k.M.Mouse = "none";
  return k;
}

TEST(Goi, NewViewerGetsAFullPacketAndTheSameFrameTwiceNothing) {
  auto k = Frame(0, {"a", "b", "c"});
  k.M.AC = true;
  auto first = SinhGoi(ChuKy{}, k);
  ASSERT_TRUE(first.goi);
  EXPECT_EQ(first.goi->Type, "rodivaz_khung");
  EXPECT_FALSE(first.goi->Tu);
  ASSERT_TRUE(first.goi->M);
  EXPECT_EQ(ToJSON(*first.goi),
            R"({"type":"rodivaz_khung","the":"1.0","seq":0,"cols":10,"rows":3,"dau":0,"goc":0,"song":0,)"
            R"("lines":[[{"t":"a"}],[{"t":"b"}],[{"t":"c"}]],"wrap":[false,false,false],"cx":0,"cy":0,)"
            R"("hidden":false,"m":{"ac":true,"bp":false,"mouse":"none","sgr":false}})");
  auto second = SinhGoi(first.chuKy, k);
  EXPECT_FALSE(second.goi);
  EXPECT_TRUE(BangNhau(second.chuKy, first.chuKy));
}

TEST(Goi, ChangesCarryOnlyLinesFromTheFirstDifference) {
  auto base = Frame(10, {"a", "b", "c"});
  ChuKy sig = SinhGoi(ChuKy{}, base).chuKy;

  struct Case {
    const char* name;
    KhungDai k;
    bool full;
    int64_t tu;
    size_t lines;
  };
  KhungDai appended = Frame(10, {"a", "b", "c", "d"});
  KhungDai cursor = base;
  cursor.CX = 4;
  KhungDai forward = Frame(11, {"b", "c"});
  KhungDai changed = Frame(10, {"a", "B", "c"});
  KhungDai back = Frame(9, {"z", "a", "b", "c"});
  KhungDai newThe = base;
  newThe.The = "2.0";
  KhungDai wider = base;
  wider.Cols = 12;
  KhungDai modeOnly = base;
  modeOnly.M.BP = true;  // travels in full packets only
  KhungDai mouse = base;
  mouse.M.Mouse = "vt200";
  const Case cases[] = {
      {"appended", appended, false, 13, 1}, {"cursor", cursor, false, 13, 0}, {"forward", forward, false, 13, 0},
      {"changed", changed, false, 11, 2},   {"back", back, true, 0, 4},       {"new the", newThe, true, 0, 3},
      {"columns", wider, true, 0, 3},       {"mouse", mouse, true, 0, 3},
  };
  for (const auto& c : cases) {
    auto r = SinhGoi(sig, c.k);
    ASSERT_TRUE(r.goi) << c.name;
    EXPECT_EQ(r.goi->Type, c.full ? "rodivaz_khung" : "rodivaz_doi") << c.name;
    EXPECT_EQ(r.goi->Lines.size(), c.lines) << c.name;
    EXPECT_EQ(r.goi->Wrap.size(), c.lines) << c.name;
    if (!c.full) {
      ASSERT_TRUE(r.goi->Tu) << c.name;
      EXPECT_EQ(*r.goi->Tu, c.tu) << c.name;
      EXPECT_EQ(r.goi->Dau, c.k.Dau) << c.name;
      EXPECT_EQ(r.goi->Cols, 0) << c.name;
      EXPECT_FALSE(r.goi->M) << c.name;
    }
  }
  EXPECT_FALSE(SinhGoi(sig, modeOnly).goi);
}

TEST(Goi, AlternateScreenSendsFullPacketsOnlyOnChange) {
  auto k = Frame(-1, {"x", "y", "z"});
  k.Alt = true;
  k.Goc = k.Song = -1;
  auto first = SinhGoi(ChuKy{}, k);
  ASSERT_TRUE(first.goi);
  EXPECT_FALSE(SinhGoi(first.chuKy, k).goi);
  k.Lines[1] = R("Y");
  auto changed = SinhGoi(first.chuKy, k);
  ASSERT_TRUE(changed.goi);
  EXPECT_EQ(changed.goi->Type, "rodivaz_khung");
  EXPECT_TRUE(changed.goi->Alt);
}

TEST(Goi, WrapFlagsAreCutOrFilledAndSigned) {
  auto k = Frame(0, {"a", "b", "c"});
  k.Wrap = {true};
  auto full = GoiDay(k, true);
  EXPECT_EQ(full.goi.Wrap, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(full.goi.Cu);
  EXPECT_EQ(full.chuKy.Dong[0].substr(0, 1), "w");
  // Only a wrap flag changed: a change from that line on.
  auto k2 = k;
  k2.Wrap = {false, true};
  auto r = SinhGoi(full.chuKy, k2);
  ASSERT_TRUE(r.goi);
  EXPECT_EQ(*r.goi->Tu, 0);
}

TEST(Goi, CatVuaKeepsTheEndOrTheStartAndNeverLessThanTheScreen) {
  KhungDai k;
  k.The = "1.0";
  k.Rows = 40;
  k.Dau = 100;
  for (int i = 0; i < 1000; ++i) {
    gotmux::Row r;
    for (int x = 0; x < 25; ++x) r.push_back(gotmux::Cell{"x", 0, x % 2 ? "ff0000" : ""});  // no runs
    k.Lines.push_back(r);
    k.Wrap.push_back(i == 999);
  }
  size_t lineCost = gotmux::ToJSON(gotmux::PackRow(k.Lines[0])).size() + 7;
  size_t fit = (kTranGoi - 600) / lineCost;
  auto top = CatVua(k, kTranGoi, false);
  EXPECT_EQ(top.Lines.size(), fit);
  EXPECT_EQ(top.Dau, 100 + static_cast<int64_t>(1000 - fit));
  EXPECT_TRUE(top.Wrap.back());
  auto bottom = CatVua(k, kTranGoi, true);
  EXPECT_EQ(bottom.Lines.size(), fit);
  EXPECT_EQ(bottom.Dau, 100);
  auto tiny = CatVua(k, 10, false);
  EXPECT_EQ(tiny.Lines.size(), 40u);
  EXPECT_EQ(tiny.Wrap.size(), 40u);
  k.Alt = true;
  EXPECT_EQ(CatVua(k, 10, false).Lines.size(), 1000u);
}

TEST(Goi, SinhGoiVuaIsTheCutThenTheChange) {
  KhungDai k;
  k.The = "1.0";
  k.Cols = 25;
  k.Rows = 40;
  k.Dau = 100;
  k.Song = 1060;
  k.M.Mouse = "none";
  for (int i = 0; i < 1000; ++i) {
    gotmux::Row r;
    for (int x = 0; x < 25; ++x)
      r.push_back(gotmux::Cell{x < 20 ? std::string(1, char('a' + (i + x) % 26)) : "", 0, x % 2 ? "ff0000" : ""});
    for (int x = 0; x < 5; ++x) r.push_back(gotmux::Cell{});  // trailing blanks
    k.Lines.push_back(r);
    k.Wrap.push_back(i % 7 == 0);
  }
  auto older = k;
  older.Dau = 90;
  older.Lines.insert(older.Lines.begin(), 10, gotmux::Row{gotmux::Cell{"o"}});
  older.Wrap.insert(older.Wrap.begin(), 10, false);
  auto moved = k;
  moved.Lines[990] = gotmux::Row{gotmux::Cell{"Z"}};
  auto alt = k;
  alt.Alt = true;
  alt.Lines.resize(40);
  alt.Wrap.resize(40);
  const ChuKy fresh;
  const ChuKy seen = SinhGoi(ChuKy{}, CatVua(older, 1 << 30, false)).chuKy;
  const ChuKy same = SinhGoi(ChuKy{}, CatVua(k, kTranGoi, false)).chuKy;
  struct Case {
    const char* name;
    const ChuKy& cu;
    const KhungDai& k;
    long tran;
  };
  const Case cases[] = {
      {"new viewer, cut", fresh, k, kTranGoi}, {"new viewer, whole", fresh, k, 1 << 30},
      {"change, cut", seen, moved, kTranGoi},  {"change, whole", seen, moved, 1 << 30},
      {"nothing new", same, k, kTranGoi},      {"alternate screen", fresh, alt, 10},
  };
  for (const auto& c : cases) {
    auto want = SinhGoi(c.cu, CatVua(c.k, c.tran, false));
    auto got = SinhGoiVua(c.cu, KhungDai(c.k), c.tran);
    ASSERT_EQ(got.goi.has_value(), want.goi.has_value()) << c.name;
    if (want.goi) {
      EXPECT_EQ(ToJSON(*got.goi), ToJSON(*want.goi)) << c.name;
    }
    EXPECT_TRUE(BangNhau(got.chuKy, want.chuKy)) << c.name;
    EXPECT_EQ(got.chuKy.The, want.chuKy.The) << c.name;
  }
}

}  // namespace
}  // namespace juv::xv
